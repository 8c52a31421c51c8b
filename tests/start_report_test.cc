// How a start ends: a forked process that cannot start the command, and -w,
// the invoker that waits until the command has been executed.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/state.h"
#include "lifecycle/run_command.h"
#include "supervise/child_output.h"
#include "support/child.h"
#include "support/e2e.h"
#include "support/fake_users.h"
#include "support/procfs.h"
#include "support/reaper.h"
#include "support/supervision.h"

namespace {

using kt::Supervision;

// A forked process that fails leaves through _exit: what its parent had
// in a stdio buffer at the fork is the parent's to write, not written a
// second time by the child's exit.
TEST(ChildErr, InheritedStdioBuffersAreNotFlushed)
{
	struct Case {
		const char *name;
		std::function<void(kestul_state *)> fail;
		const char *message; // after "PROGRAM: "
	};
	static char missing[] = "/no/such/command";
	static char *argv[] = {missing, nullptr};
	const Case cases[] = {
		{"exec fails",
		 [](kestul_state *s) {
			 s->command_argv = argv;
			 run_command(s);
		 },
		 "/no/such/command: No such file or directory\n"},
		{"dup2 fails",
		 [](kestul_state *s) {
			 s->pipe_wr = 1000;
			 attach_child_output(s);
		 },
		 "dup2: Bad file descriptor\n"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		kt::TempDir dir;
		std::string out = dir / "out", err = dir / "err";
		auto r = kt::run_in_child([&]() -> std::string {
			kt::reset_signal_state();
			int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
			int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
			if (o == -1 || e == -1 || dup2(o, 1) == -1 || dup2(e, 2) == -1)
				return "cannot redirect";
			// A file: fully buffered, so this stays in the buffer.
			std::fputs("the parent's pending output\n", stdout);
			kestul_state state;
			kestul_state_init(&state);
			c.fail(&state);
			return "returned";
		});
		EXPECT_EQ(r.report, "");
		EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 1) << kt::describe_status(r.status);
		EXPECT_EQ(kt::read_file(out), "");
		std::string said = kt::read_file(err);
		EXPECT_EQ(said.substr(said.find(": ") + 2), c.message) << said;
	}
}

// ---------------------------------------------------------------------------
// -w

// The invoker's last word on every failed start it waited for.
const std::string NOT_STARTED = "kestul: the command was not started\n";

std::string exe_of(pid_t pid)
{
	char buf[4096];
	ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof(buf) - 1);
	return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// The processes below this test now that run the test program name (or,
// with an empty name, any program but the subreaper harness), zombies left
// out.
std::vector<pid_t> running(const std::string &name)
{
	auto canonical = [](const std::string &path) {
		char *p = realpath(path.c_str(), nullptr);
		std::string s = p != nullptr ? p : "";
		std::free(p);
		return s;
	};
	std::string wanted = canonical(kt::test_program(name.empty() ? "subreaper" : name));
	std::vector<pid_t> found;
	for (pid_t pid : kt::proc_descendants(getpid())) {
		std::string exe = exe_of(pid);
		if (!exe.empty() && (name.empty() ? exe != wanted : exe == wanted))
			found.push_back(pid);
	}
	return found;
}

// When the invoker returns 0 the command has been executed (the process
// runs the probe program, not kestul), and the pidfiles name it and its
// supervisor.
TEST(StartWait, TheInvokerReturnsOnceTheCommandHasBeenExecuted)
{
	for (bool supervised : {false, true}) {
		SCOPED_TRACE(supervised ? "supervised, -p and -P" : "exec only");
		Supervision s;
		std::vector<std::string> options = {"-w"};
		if (supervised)
			options = {"-w", "-p", s.child_pidfile(), "-P", s.supervisor_pidfile()};
		s.start(options, {"pause"});
		ASSERT_EQ(s.invoker_status(), 0) << s.diagnostics();
		std::vector<pid_t> probes = running("probe");
		ASSERT_EQ(probes.size(), 1u) << "the command was not yet executed\n" << s.diagnostics();
		if (supervised) {
			EXPECT_EQ(kt::read_pid_file(s.child_pidfile()), probes[0]);
			pid_t sup = kt::read_pid_file(s.supervisor_pidfile());
			EXPECT_GT(sup, 0);
			EXPECT_EQ(kt::proc_parent(probes[0]), sup);
			kill(sup, SIGTERM);
			s.ordinary_end();
		} else {
			kill(probes[0], SIGTERM);
		}
		EXPECT_TRUE(s.wait_all_ended()) << s.diagnostics();
	}
}

// A supervised start that fails: the supervisor has ended, its pidfiles
// removed and no restart tried, before the invoker returns 1.
TEST(StartWait, AFailedSupervisedStartEndsTheSupervisorBeforeTheInvokerReturns)
{
	Supervision s;
	std::string missing = s / "missing";
	// The harness runs kestul OPTIONS probe ACTIONS: -w with a probe that
	// cannot be found is the same as any missing command.
	s.start({"-w", "-r", "-p", s.child_pidfile(), "-P", s.supervisor_pidfile(), "--", missing}, {});
	EXPECT_EQ(s.invoker_status(), 1) << s.diagnostics();
	EXPECT_EQ(running(""), std::vector<pid_t>{}) << "still running when the invoker returned";
	EXPECT_FALSE(kt::file_exists(s.child_pidfile()));
	EXPECT_FALSE(kt::file_exists(s.supervisor_pidfile()));
	EXPECT_EQ(kt::read_file(s / "stderr"),
	    "kestul: " + missing + ": No such file or directory\n" + NOT_STARTED);
	EXPECT_TRUE(s.ordinary_end().has_value());
	EXPECT_TRUE(s.wait_all_ended()) << s.diagnostics();
	EXPECT_EQ(kt::read_file(s / "stdout"), "") << "no run was relayed";
}

const kt::FakeUsers START_USERS = {
	"ktuser:x:64123:64123::/home/ktuser:/bin/sh\n",
	"ktuser:x:64123:\n",
};

// Each way a start can fail, in both modes: with -w the invoker prints the
// message that the detached process would print, says that the command was
// not started and exits 1, and nothing is left running; without -w (the
// last rows) the invoker returns 0 and the message comes later from the
// detached process, as always.
TEST(StartWait, EveryFailedStartIsReportedByTheInvoker)
{
	if (!kt::is_root())
		GTEST_SKIP() << "needs root: runs kestul -u among fake users in a private mount namespace";
	kt::TempDir dir;
	ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
	std::string locked = dir / "locked", plain = dir / "plain";
	ASSERT_EQ(mkdir(locked.c_str(), 0700), 0);
	kt::write_file(locked + "/job", "#!/bin/sh\nexit 0\n");
	ASSERT_EQ(chmod((locked + "/job").c_str(), 0755), 0);
	kt::write_file(plain, "#!/bin/sh\nexit 0\n");
	ASSERT_EQ(chmod(plain.c_str(), 0644), 0);

	struct Failure {
		const char *name;
		std::vector<std::string> options, command;
		std::string message;
	};
	const Failure failures[] = {
		{"unknown user", {"-u", "ktnobody"}, {"/bin/true"}, "kestul: unknown user: ktnobody\n"},
		{"missing command", {}, {dir / "none"}, "kestul: " + (dir / "none") + ": No such file or directory\n"},
		{"directory without search permission", {"-u", "ktuser"}, {locked + "/job"},
		 "kestul: " + locked + "/job: Permission denied\n"},
		{"not executable", {}, {plain}, "kestul: " + plain + ": Permission denied\n"},
	};
	struct Mode {
		const char *name;
		std::vector<std::string> options;
		int invoker; // the invoker's status
		std::string last; // what the invoker says after the message
	};
	const Mode modes[] = {
		{"exec only -w -f", {"-w", "-f"}, 1, NOT_STARTED},
		{"exec only -w", {"-w"}, 1, NOT_STARTED},
		{"supervised -w -f -r", {"-w", "-f", "-r", "-p", dir / "c.pid", "-P", dir / "s.pid"}, 1, NOT_STARTED},
		{"supervised -w -r", {"-w", "-r", "-P", dir / "s.pid"}, 1, NOT_STARTED},
		{"exec only, no -w", {}, 0, ""},
	};
	for (const Mode &m : modes) {
		for (const Failure &f : failures) {
			SCOPED_TRACE(std::string(m.name) + ": " + f.name);
			std::vector<std::string> argv = {kt::kestul_binary()};
			argv.insert(argv.end(), m.options.begin(), m.options.end());
			argv.insert(argv.end(), f.options.begin(), f.options.end());
			argv.push_back("--");
			argv.insert(argv.end(), f.command.begin(), f.command.end());
			std::vector<int> ended;
			kt::RunResult r = kt::run_in_fake_users(START_USERS, argv, {}, &ended);
			EXPECT_EQ(r.exit_code(), m.invoker) << r.err;
			// With -f the detached process's standard error is /dev/null:
			// the message can only have come from the invoker.
			EXPECT_EQ(r.err, f.message + m.last);
			// The detached process: the command's, or the supervisor,
			// which has collected its child itself.
			ASSERT_EQ(ended.size(), 1u);
			EXPECT_EQ(kt::describe_status(ended[0]), "exit 1");
			EXPECT_FALSE(kt::file_exists(dir / "c.pid"));
			EXPECT_FALSE(kt::file_exists(dir / "s.pid"));
		}
	}
}

// Only the first run is waited for: a later run that cannot be executed is
// restarted as without -w.
TEST(StartWait, LaterRunsThatCannotBeExecutedAreRestartedAsBefore)
{
	Supervision s;
	std::string job = s / "job";
	// Runs once: the first run takes away its own execute permission.
	kt::write_file(job, "#!/bin/sh\nchmod 0644 \"$0\"\necho ran\n");
	ASSERT_EQ(chmod(job.c_str(), 0755), 0);
	s.start({"-w", "-r", "-C", "2", "-P", s.supervisor_pidfile(), "--", job}, {});
	EXPECT_EQ(s.invoker_status(), 0) << s.diagnostics();
	auto end = s.ordinary_end(10);
	ASSERT_TRUE(end.has_value());
	std::string denied = "kestul: " + job + ": Permission denied\n";
	EXPECT_EQ(kt::read_file(s / "stdout"), "ran\n" + denied + denied) << s.diagnostics();
	EXPECT_EQ(kt::read_file(s / "stderr"), "");
	EXPECT_TRUE(s.wait_all_ended()) << s.diagnostics();
}

} // namespace
