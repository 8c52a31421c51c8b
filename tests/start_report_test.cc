// How a start ends: a forked process that cannot start the command, and -w,
// the invoker that waits until the command has been executed.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "config/state.h"
#include "lifecycle/run_command.h"
#include "lifecycle/start_report.h"
#include "supervise/child_output.h"
#include "support/child.h"
#include "support/e2e.h"
#include "support/fake_users.h"
#include "support/full_disk.h"
#include "support/procfs.h"
#include "support/reaper.h"
#include "support/sanitizer.h"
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
	s.start_command({"-w", "-r", "-p", s.child_pidfile(), "-P", s.supervisor_pidfile()}, {missing});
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

// A child that ends between its pidfile and its exec said nothing: that is
// no start.  It is held up in its user lookup, opening a password file that
// is a FIFO nobody writes, and killed there.
TEST(StartWait, AChildKilledBeforeItsExecIsAFailedStart)
{
	if (!kt::is_root())
		GTEST_SKIP() << "needs root: binds a FIFO over /etc/passwd in a private mount namespace";
	kt::TempDir dir;
	const std::string fifo = dir / "passwd", child = dir / "c.pid", sup = dir / "s.pid";
	ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
	kt::Reaper reaper;
	kt::SpawnOptions opts;
	opts.stderr_path = dir / "stderr";
	opts.before_exec = [fifo] {
		return kt::enter_private_mount_namespace() &&
		       mount(fifo.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) == 0;
	};
	pid_t invoker = reaper.spawn({kt::kestul_binary(), "-w", "-u", "root", "-p", child, "-P", sup, "--",
	                              kt::test_program("probe"), "pause"},
	    opts);
	pid_t held = kt::wait_for_pid(child);
	ASSERT_GT(held, 0);
	const std::string wchan = "/proc/" + std::to_string(held) + "/wchan";
	// Waiting for a writer of the FIFO, by this or an older kernel's name.
	auto opening_fifo = [&] {
		std::string in = kt::read_file(wchan);
		return in == "wait_for_partner" || in == "fifo_open" || in == "pipe_wait";
	};
	ASSERT_TRUE(kt::wait_until(opening_fifo)) << "not held in the user lookup: " << kt::read_file(wchan);
	EXPECT_EQ(kill(held, SIGKILL), 0);
	auto status = reaper.status_of(invoker, 30);
	ASSERT_TRUE(status.has_value());
	EXPECT_EQ(kt::describe_status(*status), "exit 1");
	EXPECT_EQ(kt::read_file(dir / "stderr"), NOT_STARTED);
	EXPECT_FALSE(kt::file_exists(child));
	EXPECT_FALSE(kt::file_exists(sup));
	EXPECT_TRUE(reaper.wait_all(10)) << "still running";
}

// The word finds no reader when the invoker has gone (killed while it
// waited): that must not end the process about to execute the command, nor
// change the SIGPIPE the command gets.
TEST(StartWait, TheWordToAnInvokerThatIsGoneLeavesTheStartGoingOn)
{
	auto r = kt::run_in_child([]() -> std::string {
		int fds[2];
		if (pipe(fds) == -1)
			return "no pipe";
		close(fds[0]);
		signal(SIGPIPE, SIG_DFL);
		kestul_state state;
		kestul_state_init(&state);
		state.start_report_fd = fds[1];
		start_report_exec(&state);
		struct sigaction now;
		sigaction(SIGPIPE, nullptr, &now);
		return now.sa_handler == SIG_DFL ? "went on" : "SIGPIPE is no longer at its default";
	});
	EXPECT_EQ(r.report, "went on") << kt::describe_status(r.status);
}

// A pid that cannot be written (a full /run) stops nobody: the supervisor
// pidfile fails the start, and so does the child pidfile on the first run,
// before the exec; the pidfiles are removed and nothing is left running.
// A later run that cannot write the child pidfile goes on with a warning.
TEST(StartWait, APidThatCannotBeWrittenFailsTheStart)
{
	if (!kt::is_root())
		GTEST_SKIP() << "needs root: mounts a full tmpfs in a private mount namespace";
	const std::string no_room = ": No space left on device\n";
	struct Case {
		const char *name;
		bool wait, child_on_full, fill_first;
		std::string command; // sh -c, in the scenario's directory
		// What is seen once everything has ended; FULL stands for the
		// full directory's path.
		const char *invoker, *ended, *out, *err;
		int runs;
	};
	const Case cases[] = {
		{"-w, the supervisor pidfile", true, false, true, "echo run >>runs",
		 "exit 1", "exit 1", "", "kestul: ppidfile ``FULL/s.pid''$NO_ROOM$NOT_STARTED", 0},
		{"-w, the child pidfile", true, true, true, "echo run >>runs",
		 "exit 1", "exit 1", "", "kestul: pidfile ``FULL/c.pid''$NO_ROOM$NOT_STARTED", 0},
		{"the supervisor pidfile", false, false, true, "echo run >>runs",
		 "exit 0", "exit 1", "", "kestul: ppidfile ``FULL/s.pid''$NO_ROOM", 0},
		{"the child pidfile, first run", false, true, true, "echo run >>runs",
		 "exit 0", "exit 1", "kestul: pidfile ``FULL/c.pid''$NO_ROOM", "", 0},
		// The first run leaves a job that fills the disk once its end
		// has emptied the child pidfile, during the two seconds' wait.
		{"the child pidfile, a later run", false, true, false,
		 "echo run >>runs; [ -e once ] && exit 0; touch once; "
		 "(while [ -s FULL/c.pid ]; do sleep 0.02; done; head -c 1G /dev/zero >FULL/filler) "
		 ">/dev/null 2>&1 &",
		 "exit 0", "exit 1 exit 1", "kestul: pidfile ``FULL/c.pid''$NO_ROOM", "", 2},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		kt::TempDir dir;
		const std::string full = dir / "full";
		ASSERT_EQ(mkdir(full.c_str(), 0755), 0);
		auto fill = [&](std::string text) {
			for (auto [key, value] : {std::pair<std::string, std::string>{"FULL", full},
			                          {"$NO_ROOM", no_room}, {"$NOT_STARTED", NOT_STARTED}})
				for (size_t at; (at = text.find(key)) != std::string::npos;)
					text.replace(at, key.size(), value);
			return text;
		};
		const std::string child = (c.child_on_full ? full : dir.path()) + "/c.pid";
		const std::string sup = (c.child_on_full ? dir.path() : full) + "/s.pid";
		std::vector<std::string> argv = {kt::kestul_binary(), "-p", child, "-P", sup};
		if (c.wait)
			argv.push_back("-w");
		if (c.runs > 1)
			argv.insert(argv.end(), {"-R", "2", "-C", "1"});
		argv.insert(argv.end(), {"--", "/bin/sh", "-c", fill(c.command)});

		auto r = kt::run_in_child([&]() -> std::string {
			if (!kt::enter_private_mount_namespace() ||
			    mount("kestul-full", full.c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0 ||
			    (c.fill_first && !kt::fill_up(full)))
				return "no full tmpfs";
			kt::Reaper reaper;
			kt::SpawnOptions opts;
			opts.cwd = dir.path();
			opts.stdout_path = dir / "stdout";
			opts.stderr_path = dir / "stderr";
			pid_t invoker = reaper.spawn(argv, opts);
			auto status = reaper.status_of(invoker, 30);
			if (!reaper.wait_all(30))
				return "still running";
			std::string ended;
			for (auto [pid, st] : reaper.collected())
				if (pid != invoker)
					ended += (ended.empty() ? "" : " ") + kt::describe_status(st);
			return "invoker " + (status ? kt::describe_status(*status) : "?") + "\nended " + ended +
			       "\npidfiles left " + std::to_string(kt::file_exists(child) + kt::file_exists(sup)) +
			       "\nruns " + std::to_string(kt::count_of(kt::read_file(dir / "runs"), "run\n")) +
			       "\nstdout " + kt::read_file(dir / "stdout") + "\nstderr " + kt::read_file(dir / "stderr");
		});
		ASSERT_TRUE(r.ok()) << kt::describe_status(r.status) << r.err;
		EXPECT_EQ(r.report, "invoker " + std::string(c.invoker) + "\nended " + c.ended +
		                        "\npidfiles left 0\nruns " + std::to_string(c.runs) + "\nstdout " +
		                        fill(c.out) + "\nstderr " + fill(c.err));
	}
}

// Too few descriptors for one set-up step after another: every limit below
// what a start needs fails a step, in the order the start takes them, and
// each failure reaches the invoker, with -f too: a status other than 0, the
// step's message, no pidfile left and nothing left running.  The first
// limit that is enough starts the command.
TEST(StartWait, RunningOutOfDescriptorsAtAnyStepIsAFailedStart)
{
	struct Step {
		const char *name;
		std::vector<std::string> messages; // any one of them
		int status;
		bool not_started; // the invoker's own line follows
	};
	for (bool close_std : {false, true}) {
		SCOPED_TRACE(close_std ? "-f" : "no -f");
		kt::TempDir dir;
		const std::string child = dir / "c.pid", sup = dir / "s.pid", runs = dir / "runs";
		const std::string emfile = ": Too many open files\n";
		const Step steps[] = {
			{"the report pipe", {"kestul: pipe" + emfile}, 1, false},
			{"the child pidfile", {"kestul: pidfile ``" + child + "''" + emfile}, 2, false},
			{"the supervisor pidfile", {"kestul: ppidfile ``" + sup + "''" + emfile}, 2, false},
			{"the event queue",
			 {"kestul: kqueue" + emfile, "kestul: failed to register kevent" + emfile}, 1, true},
			{"the cycle's pipes", {"kestul: pipe" + emfile}, 1, true},
		};
		std::vector<std::string> argv = {kt::kestul_binary(), "-w", "-p", child, "-P", sup};
		if (close_std)
			argv.push_back("-f");
		argv.insert(argv.end(), {"--", kt::test_program("probe"), "report", runs, "pause"});

		size_t step = 0;
		std::vector<bool> seen(std::size(steps));
		bool started = false;
		// Below 4 not even the dynamic loader runs.
		for (rlim_t limit = 4; limit < 64 && !started; limit++) {
			SCOPED_TRACE("RLIMIT_NOFILE " + std::to_string(limit));
			kt::Reaper reaper;
			kt::SpawnOptions opts;
			opts.stderr_path = dir / ("stderr." + std::to_string(limit));
			// The leak check at exit needs a descriptor of its own and
			// says so in the middle of kestul's message.
			if (kt::UNDER_ASAN) {
				const char *asan = std::getenv("ASAN_OPTIONS");
				opts.env = {std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":detect_leaks=0"};
			}
			opts.before_exec = [limit] {
				struct rlimit rl = {limit, limit};
				return setrlimit(RLIMIT_NOFILE, &rl) == 0;
			};
			pid_t invoker = reaper.spawn(argv, opts);
			auto status = reaper.status_of(invoker, 30);
			ASSERT_TRUE(status.has_value());
			std::string said = kt::read_file(opts.stderr_path);
			if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) {
				started = true;
				EXPECT_EQ(said, "");
				pid_t probe = kt::read_pid_file(child);
				EXPECT_GT(probe, 0);
				EXPECT_TRUE(kt::wait_until([&] { return kt::parse_runs(kt::read_file(runs)).size() == 1; }))
				    << "the command runs";
				EXPECT_EQ(kill(kt::read_pid_file(sup), SIGTERM), 0);
				EXPECT_TRUE(reaper.wait_all(10));
				std::printf("%s: a start needs %ju descriptors\n", close_std ? "-f" : "no -f",
				    static_cast<uintmax_t>(limit));
				continue;
			}
			// The steps that run out are met in order; a limit may fail
			// the same step as the one below it.
			size_t found = step;
			auto says = [&](const Step &st) {
				for (const std::string &m : st.messages)
					if (said == m + (st.not_started ? NOT_STARTED : ""))
						return true;
				return false;
			};
			while (found < std::size(steps) && !says(steps[found]))
				found++;
			ASSERT_LT(found, std::size(steps)) << "no step of the start says: " << said;
			step = found;
			seen[step] = true;
			EXPECT_EQ(kt::describe_status(*status), "exit " + std::to_string(steps[step].status))
			    << steps[step].name;
			EXPECT_FALSE(kt::file_exists(child)) << steps[step].name;
			EXPECT_FALSE(kt::file_exists(sup)) << steps[step].name;
			EXPECT_FALSE(kt::file_exists(runs)) << steps[step].name;
			EXPECT_TRUE(reaper.wait_all(10)) << steps[step].name << ": still running";
		}
		EXPECT_TRUE(started);
		for (size_t i = 0; i < std::size(steps); i++)
			EXPECT_TRUE(seen[i]) << "no limit ran out at " << steps[i].name;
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
	s.start_command({"-w", "-r", "-C", "2", "-P", s.supervisor_pidfile()}, {job});
	EXPECT_EQ(s.invoker_status(), 0) << s.diagnostics();
	auto end = s.ordinary_end(10);
	ASSERT_TRUE(end.has_value());
	std::string denied = "kestul: " + job + ": Permission denied\n";
	EXPECT_EQ(kt::read_file(s / "stdout"), "ran\n" + denied + denied) << s.diagnostics();
	EXPECT_EQ(kt::read_file(s / "stderr"), "");
	EXPECT_TRUE(s.wait_all_ended()) << s.diagnostics();
}

} // namespace
