// Start-up failures are reported to the invoker, with their own statuses,
// before kestul detaches.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/pidfile.h"
#include "support/e2e.h"
#include "support/supervision.h"

namespace {

using kt::TempDir;

kt::RunResult
start(const TempDir &dir, std::vector<std::string> args)
{
	args.insert(args.begin(), kt::kestul_binary());
	kt::RunOptions opts;
	opts.cwd = dir.path();
	return kt::run_until_exit(args, opts);
}

TEST(Startup, HeldChildPidfileRefusesToStartAfterCreatingTheOutputFile)
{
	TempDir dir;
	struct pidfh *held = pidfile_open((dir / "child.pid").c_str(), 0600, nullptr);
	ASSERT_NE(held, nullptr);
	ASSERT_EQ(pidfile_write(held), 0);

	auto r = start(dir, {"-o", "out.log", "-p", "child.pid", "--", "touch", "ran"});
	EXPECT_EQ(r.exit_code(), 3);
	EXPECT_EQ(r.err, "kestul: process already running, pid: " + std::to_string(getpid()) + "\n");
	EXPECT_TRUE(kt::file_exists(dir / "out.log"));
	EXPECT_EQ(kt::read_file(dir / "out.log"), "");
	usleep(200000);
	EXPECT_FALSE(kt::file_exists(dir / "ran"));
	pidfile_remove(held);
}

TEST(Startup, HeldSupervisorPidfileRemovesTheChildPidfileAgain)
{
	TempDir dir;
	struct pidfh *held = pidfile_open((dir / "sup.pid").c_str(), 0600, nullptr);
	ASSERT_NE(held, nullptr);
	ASSERT_EQ(pidfile_write(held), 0);

	auto r = start(dir, {"-p", "child.pid", "-P", "sup.pid", "--", "touch", "ran"});
	EXPECT_EQ(r.exit_code(), 3);
	EXPECT_EQ(r.err, "kestul: process already running, pid: " + std::to_string(getpid()) + "\n");
	EXPECT_FALSE(kt::file_exists(dir / "child.pid"));
	EXPECT_TRUE(kt::file_exists(dir / "sup.pid"));
	pidfile_remove(held);
}

// Each failure names the file.  An output file that /proc's links lead to
// but no path names (a pipe, a deleted file) is refused as what it is.
TEST(Startup, FilesThatCannotBeOpened)
{
	TempDir dir;
	struct {
		std::vector<std::string> args;
		int status;
		std::string err;
		const char *shell = nullptr; // bash runs it first, then kestul in its place
	} cases[] = {
		{{"-o", "missing/out.log", "true"}, 7,
		 "kestul: open " + dir / "missing/out.log" + ": No such file or directory\n"},
		{{"-p", "missing/child.pid", "true"}, 2,
		 "kestul: pidfile ``missing/child.pid'': No such file or directory\n"},
		{{"-P", "missing/sup.pid", "true"}, 2,
		 "kestul: ppidfile ``missing/sup.pid'': No such file or directory\n"},
		{{"-o", "/dev/stdout", "true"}, 7, "kestul: open /dev/stdout: refusing a pipe\n",
		 "exec > >(cat);"},
		{{"-o", "/proc/self/fd/3", "true"}, 7,
		 "kestul: open /proc/self/fd/3: refusing a deleted file\n", "exec 3>gone; rm gone;"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.err);
		kt::RunResult r;
		if (c.shell == nullptr) {
			r = start(dir, c.args);
		} else {
			std::vector<std::string> args = {"/bin/bash", "-c",
			                                 std::string(c.shell) + " exec \"$0\" \"$@\"",
			                                 kt::kestul_binary()};
			args.insert(args.end(), c.args.begin(), c.args.end());
			kt::RunOptions opts;
			opts.cwd = dir.path();
			r = kt::run_until_exit(args, opts);
		}
		EXPECT_EQ(r.exit_code(), c.status);
		EXPECT_EQ(r.err, c.err);
	}
	// The child pidfile opened first disappears when the second one fails.
	auto r = start(dir, {"-p", "child.pid", "-P", "missing/sup.pid", "true"});
	EXPECT_EQ(r.exit_code(), 2);
	EXPECT_FALSE(kt::file_exists(dir / "child.pid"));
}

TEST(Startup, OutputFileIsCreatedWithTheGivenModeAndAppendedTo)
{
	TempDir dir;
	kt::write_file(dir / "out.log", "");
	chmod((dir / "out.log").c_str(), 0640);
	kt::write_file(dir / "out.log", "old\n");
	auto r = start(dir, {"-f", "-M", "u=rw,g=r", "-o", "new.log", "-o", "out.log", "--",
	                     "/bin/sh", "-c", "echo new"});
	EXPECT_EQ(r.exit_code(), 0);
	ASSERT_TRUE(kt::wait_until([&] { return kt::read_file(dir / "out.log") == "old\nnew\n"; }));
	// The last -o wins: the first one is never created.
	EXPECT_FALSE(kt::file_exists(dir / "new.log"));
}

} // namespace

namespace {

// daemon(3) changes to / with -c before the supervisor ever removes its
// pidfiles; relative names must still find them.
TEST(Startup, RelativePidfilesAreRemovedAfterChangingToRoot)
{
	TempDir dir;
	auto r = start(dir, {"-c", "-f", "-p", "child.pid", "-P", "sup.pid", "--", "true"});
	EXPECT_EQ(r.exit_code(), 0);
	EXPECT_TRUE(kt::wait_until([&] {
		return !kt::file_exists(dir / "child.pid") && !kt::file_exists(dir / "sup.pid");
	}));
}

// A relative -o names the same file after -c has moved the supervisor to
// the root directory.  The directory part is unique, so were the name taken
// against / instead, the reopen would find no such directory there and
// create nothing.
TEST(Startup, RelativeOutputFileIsReopenedWhereItWasAfterChangingToRoot)
{
	kt::Supervision s;
	const std::string sub = std::filesystem::path(s.dir()).filename();
	ASSERT_EQ(mkdir((s / sub).c_str(), 0755), 0);
	const std::string log = s / sub + "/out";
	auto has_tick = [&] { return kt::read_file(log).find("tick ") != std::string::npos; };
	s.start({"-c", "-H", "-o", sub + "/out", "-P", s.supervisor_pidfile()}, {"tick", "0.02"});
	ASSERT_EQ(s.invoker_status(20), 0) << s.diagnostics();
	pid_t sup = s.supervisor();
	ASSERT_GT(sup, 0);
	ASSERT_TRUE(kt::wait_until(has_tick)) << s.err();
	ASSERT_EQ(rename(log.c_str(), (log + ".1").c_str()), 0);
	ASSERT_EQ(kill(sup, SIGHUP), 0);
	EXPECT_TRUE(kt::wait_until(has_tick)) << "no new file at " << log;
	ASSERT_EQ(kill(sup, SIGTERM), 0);
	s.ordinary_end(10);
	EXPECT_EQ(s.err(), "");
}

} // namespace
