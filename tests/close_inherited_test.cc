// -F: the descriptors above 2 that kestul was started with reach neither the
// detached process nor the command, so a caller reading a pipe it handed
// over on one of them is not held until the service ends.
#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/close_from.h"
#include "support/e2e.h"
#include "support/supervision.h"

namespace {

// The descriptors open in this process, "0,1,2" style, without the
// listing's own.
std::string
open_descriptors()
{
	std::vector<int> fds;
	DIR *dir = opendir("/proc/self/fd");
	if (dir == nullptr)
		return "no /proc/self/fd";
	while (struct dirent *e = readdir(dir))
		if (e->d_name[0] != '.' && std::atoi(e->d_name) != dirfd(dir))
			fds.push_back(std::atoi(e->d_name));
	closedir(dir);
	std::sort(fds.begin(), fds.end());
	std::string list;
	for (int fd : fds)
		list += (list.empty() ? "" : ",") + std::to_string(fd);
	return list;
}

// In a forked child: opens /dev/null on each of fds, closes from lowfd up
// with close_fn, and returns what is left open (or what failed).
std::string
left_open_after(int (*close_fn)(int), int lowfd, const std::vector<int> &fds)
{
	kt::TempDir dir;
	const std::string result = dir / "result";
	pid_t pid = fork();
	if (pid == 0) {
		// Nothing but 0 to 2 and the descriptors of the case.
		if (close_descriptors_from(3) != 0)
			_exit(2);
		for (int fd : fds) {
			int null = open("/dev/null", O_RDONLY);
			if (null != fd && (dup2(null, fd) != fd || close(null) != 0))
				_exit(3);
		}
		std::string text = close_fn(lowfd) == 0 ? open_descriptors() : "failed";
		int out = open(result.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
		_exit(out >= 0 && write(out, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 4);
	}
	int status = -1;
	waitpid(pid, &status, 0);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
	return kt::read_file(result);
}

TEST(CloseInherited, ClosesEveryDescriptorFromTheLowestUpEitherWay)
{
	struct Case {
		const char *name;
		int (*close_fn)(int);
	} ways[] = {
		{"close_range, or /proc/self/fd where the kernel lacks it", close_descriptors_from},
		{"/proc/self/fd", close_descriptors_from_proc},
	};
	for (const auto &way : ways) {
		SCOPED_TRACE(way.name);
		// Gaps, a high number, and the lowest kept.
		EXPECT_EQ(left_open_after(way.close_fn, 3, {3, 4, 9, 200, 901}), "0,1,2");
		EXPECT_EQ(left_open_after(way.close_fn, 5, {3, 4, 5, 6, 64}), "0,1,2,3,4");
		EXPECT_EQ(left_open_after(way.close_fn, 3, {}), "0,1,2");
	}
}

// The shell hands kestul its standard output's pipe on descriptors 3 and 9
// and sends 0 to 2 elsewhere: run() returns only when every copy of that
// pipe is closed, so without -F it would wait for the command, which runs
// until the test lets it end.
TEST(CloseInherited, CallerReadingAPipeOnAnInheritedDescriptorReturnsAtOnce)
{
	struct Case {
		const char *name;
		std::vector<std::string> options;
	} cases[] = {
		{"no supervisor", {"-F"}},
		{"supervisor", {"--close-inherited", "-r", "-o", "out", "-P", "sup.pid", "-p", "child.pid"}},
		{"supervisor and -w", {"-F", "-w", "-o", "out", "-P", "sup.pid"}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		kt::TempDir dir;
		const std::string runs = dir / "runs", stop = dir / "stop";
		std::vector<std::string> argv = {"/bin/sh", "-c",
		    "exec 3>&1 9>&1 >/dev/null 2>err </dev/null; exec \"$0\" \"$@\"", kt::kestul_binary()};
		argv.insert(argv.end(), c.options.begin(), c.options.end());
		argv.insert(argv.end(), {"--", kt::test_program("probe"), "report", runs, "wait-file", stop});
		kt::RunOptions opts;
		opts.cwd = dir.path();
		opts.timeout_seconds = 25;
		auto t0 = std::chrono::steady_clock::now();
		auto r = kt::run(argv, opts);
		double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
		EXPECT_EQ(r.exit_code(), 0) << kt::read_file(dir / "err");
		// Without -F the pipe stays open until the timeout kills the wait.
		EXPECT_LT(took, 20) << "the caller waited for the command";
		ASSERT_TRUE(kt::wait_until([&] { return !kt::read_file(runs).empty(); }));
		auto report = kt::parse_runs(kt::read_file(runs));
		ASSERT_EQ(report.size(), 1u);
		EXPECT_EQ(report[0].fds, "0,1,2");
		kt::write_file(stop, "");
		pid_t supervisor = kt::read_pid_file(dir / "sup.pid");
		EXPECT_TRUE(kt::wait_until([&] { return !kt::process_alive(report[0].pid); }))
		    << "the command missed its stop file";
		if (supervisor > 0)
			kt::kill_and_wait(supervisor);
		if (kt::process_alive(report[0].pid))
			kt::kill_and_wait(report[0].pid);
	}
}

// Without -F a descriptor is passed on as before, for a caller that means
// the command to have it.
TEST(CloseInherited, WithoutTheOptionTheCommandGetsThemAsBefore)
{
	kt::TempDir dir;
	const std::string runs = dir / "runs";
	kt::RunOptions opts;
	opts.cwd = dir.path();
	auto r = kt::run({"/bin/sh", "-c", "exec 3>held 9>held >/dev/null 2>err; exec \"$0\" \"$@\"",
	                  kt::kestul_binary(), "-w", "--", kt::test_program("probe"), "report", runs},
	                 opts);
	EXPECT_EQ(r.exit_code(), 0) << kt::read_file(dir / "err");
	ASSERT_TRUE(kt::wait_until([&] { return !kt::read_file(runs).empty(); }));
	auto report = kt::parse_runs(kt::read_file(runs));
	ASSERT_EQ(report.size(), 1u);
	EXPECT_EQ(report[0].fds, "0,1,2,3,9");
}

} // namespace
