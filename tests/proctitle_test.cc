// setproctitle in a process of its own (tests/programs/title_probe.cc):
// what ps and the process name show, and that the arguments, environment
// and program name the program goes on using survive the overwrite.

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/e2e.h"

namespace {

struct probe_run {
	std::string out_before_exit; // standard output up to "ready"
	std::string out;             // all of standard output
	std::string err;
	std::string cmdline;         // /proc/PID/cmdline and comm while it runs
	std::string comm;
	int status = -1;
};

// Reads fd until its end, or until want appears when want is not empty.
std::string
read_from(int fd, const std::string &want = "")
{
	std::string got;
	for (;;) {
		if (!want.empty() && got.find(want) != std::string::npos)
			return got;
		struct pollfd p = {fd, POLLIN, 0};
		if (poll(&p, 1, 20000) <= 0)
			return got;
		char buf[65536];
		ssize_t n = read(fd, buf, sizeof(buf));
		if (n <= 0)
			return got;
		got.append(buf, n);
	}
}

// Runs the probe with exactly this argument vector and environment.
probe_run
run_probe(const std::vector<std::string> &args, const std::vector<std::string> &env)
{
	std::vector<char *> argv, envp;
	for (const auto &a : args)
		argv.push_back(const_cast<char *>(a.c_str()));
	argv.push_back(nullptr);
	for (const auto &e : env)
		envp.push_back(const_cast<char *>(e.c_str()));
	envp.push_back(nullptr);
	std::string path = kt::test_program("title_probe");

	int in[2], out[2], err[2];
	if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
		std::abort();
	pid_t pid = fork();
	if (pid == 0) {
		dup2(in[0], 0);
		dup2(out[1], 1);
		dup2(err[1], 2);
		execve(path.c_str(), argv.data(), envp.data());
		_exit(127);
	}
	close(in[0]);
	close(out[1]);
	close(err[1]);

	probe_run r;
	r.out_before_exit = read_from(out[0], "ready\n");
	std::string proc = "/proc/" + std::to_string(pid);
	r.cmdline = kt::read_file(proc + "/cmdline");
	r.comm = kt::read_file(proc + "/comm");
	close(in[1]);
	r.out = r.out_before_exit + read_from(out[0]);
	r.err = read_from(err[0]);
	close(out[0]);
	close(err[0]);
	waitpid(pid, &r.status, 0);
	return r;
}

struct title_case {
	const char *what;
	std::string argv0;               // empty: the probe's path
	std::vector<std::string> args;   // after argv[0]
	std::vector<std::string> env;
	size_t title_len;                // 0: the title is "job"
};

std::vector<std::string>
many(const std::string &prefix, int count, size_t len)
{
	std::vector<std::string> v;
	for (int i = 0; i < count; i++) {
		std::string s = prefix + std::to_string(i) + "=";
		s.resize(len, static_cast<char>('a' + i % 26));
		v.push_back(s);
	}
	return v;
}

std::vector<std::string>
plus(std::vector<std::string> a, const std::vector<std::string> &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

} // namespace

TEST(Proctitle, TitleShowsAndArgumentsEnvironmentAndNameSurvive)
{
	const std::vector<std::string> home = {"HOME=/nonexistent/kestul-home", "LANG=C"};
	const title_case cases[] = {
		{"plain", "", {"-x", "", "two words", "--verbose"}, home, 0},
		{"argv[0] without a slash", "title_probe", {"a"}, home, 0},
		{"long argument vector", "", many("arg", 300, 200), home, 0},
		{"long environment", "", {"a"}, plus(home, many("VAR", 200, 500)), 0},
		{"title longer than the area", "", {}, {"HOME=/h", "PROBE_TITLE_LEN=5000"}, 5000},
		{"title longer than the format buffer", "", many("arg", 100, 200),
		 {"HOME=/h", "PROBE_TITLE_LEN=6000"}, 6000},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		std::vector<std::string> args = {c.argv0.empty() ? kt::test_program("title_probe") : c.argv0};
		args.insert(args.end(), c.args.begin(), c.args.end());
		probe_run r = run_probe(args, c.env);

		std::string text = c.title_len ? std::string(c.title_len, 'x') : "job";
		text = (text + "[1234]").substr(0, 4095);
		size_t area = 0;
		for (const auto &s : plus(args, c.env))
			area += s.size() + 1;
		std::string shown = ("title_probe: " + text).substr(0, area - 1);

		// Trailing NULs are the cleared rest of the old strings; nothing
		// of the arguments or the earlier, longer title may show.
		std::string cmdline = r.cmdline;
		while (!cmdline.empty() && cmdline.back() == '\0')
			cmdline.pop_back();
		EXPECT_EQ(cmdline, shown);
		EXPECT_GE(r.cmdline.size(), shown.size() + 1);
		EXPECT_EQ(r.comm, text.substr(0, 15) + "\n");

		std::string expect;
		for (const auto &a : args)
			expect += "argv=" + a + "\n";
		for (const auto &e : c.env)
			expect += "env=" + e + "\n";
		expect += "HOME=" + c.env[0].substr(5) + "\n";
		expect += "name=" + args[0] + "\n";
		expect += "short=title_probe\nready\n";
		EXPECT_EQ(r.out, expect);
		EXPECT_EQ(r.err, "title_probe: warning 1\n"
		                 "title_probe: end of input: Broken pipe\n");
		EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 3) << r.status;
	}
}
