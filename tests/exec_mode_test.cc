// Plain launch: kestul detaches and becomes the command.
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "support/e2e.h"
#include "support/reaper.h"

namespace {

using kt::TempDir;

// Runs a shell script through kestul in exec-only mode; the script's own
// redirections report what the detached command saw.
kt::RunResult
launch(const TempDir &dir, const std::vector<std::string> &options, const std::string &script)
{
	std::vector<std::string> argv{kt::kestul_binary()};
	argv.insert(argv.end(), options.begin(), options.end());
	argv.insert(argv.end(), {"--", "/bin/sh", "-c", script});
	kt::RunOptions opts;
	opts.cwd = dir.path();
	return kt::run_until_exit(argv, opts);
}

TEST(ExecMode, InvokerGetsItsPromptBackWhileTheCommandRunsOn)
{
	TempDir dir;
	std::string done = dir / "done";
	auto r = launch(dir, {}, "echo $$ > " + (dir / "pid") + "; sleep 1; touch " + done);
	EXPECT_EQ(r.exit_code(), 0);
	ASSERT_TRUE(kt::wait_until([&] { return kt::read_pid_file(dir / "pid") > 0; }));
	EXPECT_FALSE(kt::file_exists(done)) << "the invoker waited for the command";
	pid_t pid = kt::read_pid_file(dir / "pid");
	EXPECT_TRUE(kt::process_alive(pid));
	// The command is the detached process itself, in a session of its own.
	EXPECT_EQ(getsid(pid), pid);
	EXPECT_TRUE(kt::wait_until([&] { return kt::file_exists(done); }));
}

TEST(ExecMode, KeepsTheWorkingDirectoryOrChangesToRoot)
{
	TempDir dir;
	launch(dir, {}, "pwd > " + (dir / "kept"));
	launch(dir, {"-c"}, "pwd > " + (dir / "root"));
	ASSERT_TRUE(kt::wait_until([&] {
		return !kt::read_file(dir / "kept").empty() && !kt::read_file(dir / "root").empty();
	}));
	char real[4096];
	ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
	EXPECT_EQ(kt::read_file(dir / "kept"), std::string(real) + "\n");
	EXPECT_EQ(kt::read_file(dir / "root"), "/\n");
}

TEST(ExecMode, StandardDescriptorsGoToTheNullDeviceWithCloseFds)
{
	TempDir dir;
	// The command reports its pid, then sits still while the test looks at
	// its descriptors from outside.
	auto descriptors = [&](const std::vector<std::string> &options, const std::string &name) {
		launch(dir, options, "echo $$ > " + (dir / name) + "; exec sleep 5");
		std::string fds;
		pid_t pid = kt::wait_for_pid(dir / name);
		kt::wait_until([&] { return kt::read_file("/proc/" + std::to_string(pid) + "/comm") == "sleep\n"; });
		for (int n = 0; n <= 2; n++) {
			char link[4096] = "";
			std::string path = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(n);
			ssize_t len = readlink(path.c_str(), link, sizeof(link) - 1);
			fds += std::string(link, len > 0 ? len : 0) + "\n";
		}
		kt::kill_and_wait(pid);
		return fds;
	};
	EXPECT_EQ(descriptors({"-f"}, "closed"), "/dev/null\n/dev/null\n/dev/null\n");
	// Without -f the invoker's descriptors are kept: run_until_exit gives
	// files for standard output and error.
	std::string kept = descriptors({}, "kept");
	EXPECT_EQ(kept.find("/dev/null\n/dev/null"), std::string::npos) << kept;
	EXPECT_NE(kept.find("/err"), std::string::npos) << kept;
}

// kestul's status after detaching belongs to the detached process; as a
// subreaper the test becomes its parent and can collect it.
int
detached_status(const std::vector<std::string> &argv)
{
	kt::Reaper reaper;
	pid_t invoker = reaper.spawn(argv);
	auto status = reaper.status_of(invoker, 10);
	if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
		return -1;
	reaper.wait_all(10);
	for (const auto &[pid, raw] : reaper.collected())
		if (pid != invoker)
			return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
	return -1;
}

TEST(ExecMode, CommandThatCannotBeFoundEndsWithStatusOneNamingIt)
{
	TempDir dir;
	std::string err = dir / "err";
	// The message comes from the detached process on the standard error it
	// kept; a shell redirection gives it a file that outlives the invoker.
	auto r = kt::run_until_exit({"/bin/sh", "-c", kt::kestul_binary() + " -- no-such-command-kestul 2>" + err});
	EXPECT_EQ(r.exit_code(), 0);
	ASSERT_TRUE(kt::wait_until([&] { return !kt::read_file(err).empty(); }));
	EXPECT_EQ(kt::read_file(err), "kestul: no-such-command-kestul: No such file or directory\n");

	EXPECT_EQ(detached_status({kt::kestul_binary(), "-f", "--", "no-such-command-kestul"}), 1);
	EXPECT_EQ(detached_status({kt::kestul_binary(), "-f", "--", "/bin/sh", "-c", "exit 7"}), 7);
}

} // namespace
