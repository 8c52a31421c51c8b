// The supervising mode end to end: restarts, pidfiles, signals, the relay of
// the child's output, and what the command inherits.  Every scenario runs
// in a kt::Supervision (support/supervision.h).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/state.h"
#include "platform/pidfile.h"
#include "supervise/queue.h"
#include "supervise/restart.h"
#include "support/devlog.h"
#include "support/e2e.h"
#include "support/fake_users.h"
#include "support/procfs.h"
#include "support/supervision.h"

namespace {

void pause_for(double secs)
{
	std::this_thread::sleep_for(std::chrono::duration<double>(secs));
}

std::string probe() { return kt::test_program("probe"); }

using kt::ProbeRun;
using kt::Supervision;
using kt::in_sigset;
using kt::parse_runs;
using kt::sigset_hex;

// ---------------------------------------------------------------------------
// Restarts and pidfiles

// Runs a command that lasts 0.3 s under restart options that allow `runs`
// runs with `delay` seconds between the end of one and the start of the
// next, and checks the runs, their spacing, the pidfiles and the end.
void check_restarts(const std::vector<std::string> &restart_opts, size_t expected_runs, double delay)
{
	// Must equal the sleep given to the command below, since the expected gaps are computed from
	// it. With a delay of 1 s, a gap between 1.25 s and 2.8 s passes.
	constexpr double RUN_TIME = 0.3;
	Supervision s;
	s.start(kt::concat(restart_opts, s.pidfile_args()), {"report", s.runs_file(), "sleep", "0.3"});
	EXPECT_EQ(s.invoker_status(), 0);
	pid_t sup = s.supervisor();
	// An ASSERT returns from the function it stands in, so this helper has to stay void.
	ASSERT_GT(sup, 0);

	std::vector<std::string> seen = s.watch(s.child_pidfile());
	auto end = s.ordinary_end();
	ASSERT_TRUE(end.has_value());

	auto runs = s.runs();
	ASSERT_EQ(runs.size(), expected_runs);
	// The contents the child pidfile should go through, in order. For two runs with the ids 41 and
	// 42 that is "41", "", "42", "", "missing".
	std::vector<std::string> expected;
	for (size_t i = 0; i < runs.size(); i++) {
		SCOPED_TRACE("run " + std::to_string(i));
		EXPECT_EQ(runs[i].ppid, sup) << "the supervisor pidfile names the child's parent";
		EXPECT_EQ(runs[i].pidfile, std::to_string(runs[i].pid)) << "the child pidfile names the child";
		expected.push_back(std::to_string(runs[i].pid));
		expected.push_back("");
		if (i > 0) {
			double gap = runs[i].t - runs[i - 1].t;
			std::printf("start-to-start gap %zu: %.3f s (run %.1f s + delay %.0f s)\n", i, gap, RUN_TIME,
			    delay);
			// The lower bound is tight because a short wait is an error on a machine of whatever
			// speed. The upper one leaves 1.5 s for starting processes under load.
			EXPECT_GE(gap, RUN_TIME + delay - 0.05);
			EXPECT_LE(gap, RUN_TIME + delay + 1.5);
		}
	}
	// Empty between the runs and during the wait after the last one, then
	// removed.
	expected.push_back("missing");
	// The watch can begin before the first id is written and then sees an empty file first. That
	// depends on timing alone, so the entry is dropped.
	if (!seen.empty() && seen.front() == "")
		seen.erase(seen.begin());
	EXPECT_EQ(seen, expected);

	// The full delay passes after the last run before the shutdown.
	EXPECT_GE(end->t - runs.back().t, RUN_TIME + delay - 0.05);
	EXPECT_FALSE(kt::file_exists(s.supervisor_pidfile()));
	EXPECT_FALSE(kt::file_exists(s.child_pidfile()));
	EXPECT_FALSE(kt::process_alive(sup));
}

TEST(SuperviseRestart, RestartsAfterOneSecondAndCountGivesCountPlusOneRuns)
{
	// Two restarts after the first run make three runs, and -r by itself means a delay of 1 s.
	check_restarts({"-r", "-C", "2"}, 3, 1);
}

TEST(SuperviseRestart, RestartDelayIsWaitedBetweenEndAndNextStart)
{
	// Here -R brings the delay along: 2 s after a run of 0.3 s, so the two starts lie about 2.3 s
	// apart.
	check_restarts({"-R", "2", "-C", "1"}, 2, 2);
}

TEST(SuperviseRestart, WithoutRestartTheSupervisorEndsRightAfterTheChild)
{
	Supervision s;
	// The child reports again just before it exits, so a loaded machine
	// that stretches its sleep does not count against the supervisor.
	std::string ending = s / "ending";
	// The command exits with 3, and the supervisor is still expected to end in the ordinary way.
	s.start(s.pidfile_args(), {"report", s.runs_file(), "sleep", "0.3", "report", ending, "exit", "3"});
	EXPECT_EQ(s.invoker_status(), 0);
	std::vector<std::string> seen = s.watch(s.child_pidfile());
	auto end = s.ordinary_end();
	ASSERT_TRUE(end.has_value());
	auto runs = s.runs();
	ASSERT_EQ(runs.size(), 1u);
	auto last_words = parse_runs(kt::read_file(ending));
	ASSERT_EQ(last_words.size(), 1u);
	double after = end->t - last_words[0].t;
	std::printf("supervisor ended %.3f s after the child's end\n", after);
	EXPECT_LT(after, 0.8) << "no restart delay without -r";
	// No restart to come: the pidfile keeps the id until it is removed.
	if (!seen.empty() && seen.front() == "")
		seen.erase(seen.begin());
	EXPECT_EQ(seen, (std::vector<std::string>{std::to_string(runs[0].pid), "missing"}));
	EXPECT_FALSE(kt::file_exists(s.supervisor_pidfile()));
}

// ---------------------------------------------------------------------------
// SIGTERM

TEST(SuperviseSigterm, ForwardedOnceAndTheSupervisorWaitsForTheChild)
{
	Supervision s;
	std::string term = s / "terms", ready = s / "ready";
	std::string sleepers = s / "sleepers";
	// The sleeper keeps the default SIGTERM: a signal sent to the process
	// group rather than to the child alone would end it.
	s.start(kt::concat({"-r", "-H", "-o", s.out()}, s.pidfile_args()),
	    {"report", s.runs_file(), "sleeper", "60", sleepers, "trap-term", term, "touch", ready, "tick",
	        "0.05"});
	pid_t sup = s.supervisor();
	// In the command line touch comes after trap-term, so once this file exists the child is
	// prepared for SIGTERM. Sent earlier, the signal could end the child by its default action.
	ASSERT_TRUE(kt::wait_until([&] { return kt::file_exists(ready); }));
	pid_t child = s.child();
	pid_t sleeper = std::atoi(kt::read_file(sleepers).c_str());

	kill(sup, SIGTERM);
	ASSERT_TRUE(kt::wait_until([&] { return kt::read_file(term) == "TERM\n"; }));
	// Sent after the first one has been seen to arrive: a standard signal that is already pending
	// is not queued a second time, so two in quick succession could merge into one and prove
	// nothing.
	kill(sup, SIGTERM);
	// That nothing is forwarded cannot be waited for, so a fixed time is given in which a wrongly
	// forwarded signal would show up.
	pause_for(0.5);
	EXPECT_EQ(kt::read_file(term), "TERM\n") << "a second SIGTERM is not forwarded";
	EXPECT_TRUE(kt::process_alive(child));
	EXPECT_TRUE(kt::process_alive(sup)) << "the supervisor waits for a child that ignores SIGTERM";
	EXPECT_TRUE(kt::process_alive(sleeper)) << "SIGTERM goes to the child alone";

	// Until the child ends its output is still relayed, and SIGHUP still
	// reopens the output file.
	EXPECT_TRUE(kt::wait_until([&] {
		// Ticks from before the signal are in this file too. The search for "tick" therefore
		// starts at the "got TERM" line, and a match must have been relayed after it.
		std::string text = kt::read_file(s.out());
		auto at = text.find("got TERM\n");
		return at != std::string::npos && text.find("tick", at) != std::string::npos;
	}));
	ASSERT_EQ(rename(s.out().c_str(), (s / "out.1").c_str()), 0);
	// The rename leaves the supervisor's descriptor on the old file, so ticks can turn up under
	// the old name again only after a reopen.
	kill(sup, SIGHUP);
	EXPECT_TRUE(kt::wait_until([&] { return kt::read_file(s.out()).find("tick") != std::string::npos; }));

	double killed = kt::now();
	// The child survives SIGTERM, so it takes SIGKILL to end it. The limit of 0.8 s below is
	// shorter than the 1 s delay of -r, so a restart wait would be noticed.
	kill(child, SIGKILL);
	auto end = s.ordinary_end();
	ASSERT_TRUE(end.has_value());
	EXPECT_LT(end->t - killed, 0.8) << "no restart wait after SIGTERM";
	EXPECT_EQ(s.runs().size(), 1u) << "no restart after SIGTERM, even with -r";
	EXPECT_FALSE(kt::file_exists(s.child_pidfile()));
	EXPECT_FALSE(kt::file_exists(s.supervisor_pidfile()));
}

TEST(SuperviseSigterm, EndsACommandThatKeepsTheDefaultAction)
{
	Supervision s;
	std::string ready = s / "ready";
	s.start(kt::concat({"-r"}, s.pidfile_args()), {"report", s.runs_file(), "touch", ready, "pause"});
	pid_t sup = s.supervisor();
	ASSERT_TRUE(kt::wait_until([&] { return kt::file_exists(ready); }));
	pid_t child = s.child();
	kill(sup, SIGTERM);
	ASSERT_TRUE(s.ordinary_end().has_value());
	EXPECT_FALSE(kt::process_alive(child));
	// With -r in force, a restart after the signal would appear here as a second report.
	EXPECT_EQ(s.runs().size(), 1u);
	EXPECT_FALSE(kt::file_exists(s.child_pidfile()));
	EXPECT_FALSE(kt::file_exists(s.supervisor_pidfile()));
}

TEST(SuperviseSigterm, DuringTheRestartWaitEndsAtOnce)
{
	Supervision s;
	// The command reports and exits at once, so nearly the whole cycle is the 5 s wait in which
	// the signal is to arrive.
	s.start(kt::concat({"-R", "5"}, s.pidfile_args()), {"report", s.runs_file()});
	pid_t sup = s.supervisor();
	ASSERT_TRUE(s.wait_runs(1));
	// The child has ended and been collected once its pidfile is empty.
	ASSERT_TRUE(kt::wait_until([&] {
		return kt::file_exists(s.child_pidfile()) && kt::read_file(s.child_pidfile()).empty();
	}));
	double sent = kt::now();
	kill(sup, SIGTERM);
	auto end = s.ordinary_end();
	ASSERT_TRUE(end.has_value());
	std::printf("ended %.3f s after SIGTERM in a 5 s wait\n", end->t - sent);
	EXPECT_LT(end->t - sent, 2.0);
	EXPECT_FALSE(kt::file_exists(s.child_pidfile()));
	EXPECT_FALSE(kt::file_exists(s.supervisor_pidfile()));
	EXPECT_TRUE(s.wait_all_ended());
	// Counted after the processes have ended, so that a run started late would be in the file as
	// well.
	EXPECT_EQ(s.runs().size(), 1u) << "no child after SIGTERM in the wait";
}

// ---------------------------------------------------------------------------
// SIGHUP

TEST(SuperviseSighup, DuringTheRestartWaitReopensAndTheWaitGoesOn)
{
	Supervision s;
	s.start(kt::concat({"-R", "2", "-C", "1", "-H", "-o", s.out(), "-M", "0640"}, s.pidfile_args()),
	    {"report", s.runs_file(), "out", "hello"});
	pid_t sup = s.supervisor();
	ASSERT_TRUE(s.wait_runs(1));
	ASSERT_TRUE(kt::wait_until([&] { return kt::read_file(s.child_pidfile()).empty(); }));
	double first = s.runs()[0].t;
	// A second into the wait: a timer started anew would show as a gap of
	// three seconds.
	pause_for(std::max(0.0, first + 1.0 - kt::now()));
	ASSERT_EQ(rename(s.out().c_str(), (s / "out.1").c_str()), 0);
	kill(sup, SIGHUP);
	ASSERT_TRUE(kt::wait_until([&] { return kt::file_exists(s.out()); }, 1.5)) << "reopened in the wait";
	struct stat st;
	ASSERT_EQ(stat(s.out().c_str(), &st), 0);
	// The mask strips the file type from st_mode and leaves the permission bits, which must be
	// those given with -M.
	EXPECT_EQ(st.st_mode & 07777, 0640u);
	kill(sup, SIGCHLD); // no child to collect: ignored

	ASSERT_TRUE(s.ordinary_end().has_value());
	auto runs = s.runs();
	ASSERT_EQ(runs.size(), 2u);
	double gap = runs[1].t - runs[0].t;
	std::printf("start-to-start gap with SIGHUP in the wait: %.3f s\n", gap);
	// The run itself takes almost no time, so the 2 s of -R make up the gap. A timer begun again
	// at 1 s would give about 3 s, above the limit of 2.8.
	EXPECT_GE(gap, 1.95);
	EXPECT_LT(gap, 2.8);
	// The rotation falls between the two runs, so each file must hold the one line of its own run.
	EXPECT_EQ(kt::read_file(s / "out.1"), "hello\n");
	EXPECT_EQ(kt::read_file(s.out()), "hello\n");
}

TEST(SuperviseSighup, RotationWithAndWithoutReopen)
{
	for (bool reopen : {true, false}) {
		SCOPED_TRACE(reopen ? "-H" : "no -H");
		Supervision s;
		// The child stops between its two lines until "go" exists, which places the rename and the
		// SIGHUP between them for certain.
		std::string ready = s / "ready", go = s / "go";
		std::vector<std::string> opts = {"-o", s.out(), "-M", "0640", "-P", s.supervisor_pidfile()};
		if (reopen)
			opts.push_back("-H");
		s.start(opts, {"out", "one", "touch", ready, "wait-file", go, "out", "two"});
		pid_t sup = s.supervisor();
		ASSERT_TRUE(kt::wait_until([&] { return kt::file_exists(ready); }));
		// The ready file shows that the child has written "one", not that the supervisor has
		// relayed it. Renaming before the line is in the file could put it on the wrong side of
		// the rotation.
		ASSERT_TRUE(kt::wait_until([&] { return kt::read_file(s.out()) == "one\n"; }));
		ASSERT_EQ(rename(s.out().c_str(), (s / "out.1").c_str()), 0);
		kill(sup, SIGHUP);
		if (reopen) {
			// The new file has to exist before the child may go on; otherwise "two" could still be
			// relayed to the renamed one.
			ASSERT_TRUE(kt::wait_until([&] { return kt::file_exists(s.out()); }));
			struct stat st;
			ASSERT_EQ(stat(s.out().c_str(), &st), 0);
			EXPECT_EQ(st.st_mode & 07777, 0640u);
		} else {
			// Without -H there is no visible sign that SIGHUP has been handled, so a fixed time
			// has to do before looking for a file that must not appear.
			pause_for(0.3);
			EXPECT_FALSE(kt::file_exists(s.out()));
		}
		kt::write_file(go, "");
		// The child printing "two" shows SIGHUP was not passed on to it:
		// it would have ended it.
		ASSERT_TRUE(s.ordinary_end().has_value());
		if (reopen) {
			EXPECT_EQ(kt::read_file(s / "out.1"), "one\n");
			EXPECT_EQ(kt::read_file(s.out()), "two\n");
		} else {
			// The descriptor follows the file and not its name, so without a reopen both lines end
			// up in the renamed file.
			EXPECT_EQ(kt::read_file(s / "out.1"), "one\ntwo\n");
			EXPECT_FALSE(kt::file_exists(s.out()));
		}
	}
}

// ---------------------------------------------------------------------------
// Output

TEST(SuperviseOutput, MaskChoosesWhichStreamsAreRelayed)
{
	// The mask is a set of bits, 1 for stdout and 2 for stderr. A stream whose bit is clear
	// bypasses the output file: with mask 1, "to-stdout" is in the file and "to-stderr" on the
	// stderr that kestul was started with.
	struct Case {
		const char *mask;
		const char *file, *stdout_text, *stderr_text;
	} cases[] = {
	    {"0", "", "to-stdout\n", "to-stderr\n"},
	    {"1", "to-stdout\n", "", "to-stderr\n"},
	    {"2", "to-stderr\n", "to-stdout\n", ""},
	    {"3", "to-stdout\nto-stderr\n", "", ""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::string("-m ") + c.mask);
		Supervision s;
		s.start({"-m", c.mask, "-o", s.out(), "-P", s.supervisor_pidfile()},
		    {"out", "to-stdout", "err", "to-stderr"});
		ASSERT_TRUE(s.supervisor_end().has_value());
		EXPECT_EQ(kt::read_file(s.out()), c.file);
		EXPECT_EQ(kt::read_file(s / "stdout"), c.stdout_text);
		EXPECT_EQ(kt::read_file(s / "stderr"), c.stderr_text);
	}
}

TEST(SuperviseOutput, MaskZeroStillRestartsAndServesSignals)
{
	Supervision s;
	s.start(kt::concat({"-m", "0", "-r"}, s.pidfile_args()), {"report", s.runs_file(), "out", "plain"});
	pid_t sup = s.supervisor();
	ASSERT_TRUE(s.wait_runs(2));
	kill(sup, SIGTERM);
	ASSERT_TRUE(s.ordinary_end().has_value());
	// At least two and not exactly two, because a further run may begin before SIGTERM takes
	// effect.
	EXPECT_GE(kt::count_of(kt::read_file(s / "stdout"), "plain\n"), 2);
	EXPECT_FALSE(kt::file_exists(s.supervisor_pidfile()));
}

TEST(SuperviseOutput, LinesWrittenJustBeforeTheEndAreAllDelivered)
{
	// About 65 kB, more than a pipe holds, then a last line without a
	// newline, then the exit at once.
	constexpr int LINES = 1300;
	std::string expected;
	for (int k = 0; k < LINES; k++)
		expected += "line " + std::to_string(k) + " " + std::string(k % 97, 'x') + "\n";
	expected += "last words";

	Supervision s;
	s.start({"-o", s.out(), "-P", s.supervisor_pidfile()},
	    {"lines", std::to_string(LINES), "raw", "last words"});
	ASSERT_TRUE(s.supervisor_end().has_value());
	std::string got = kt::read_file(s.out());
	EXPECT_EQ(got.size(), expected.size());
	// Compared inside EXPECT_TRUE so that a mismatch does not print both long texts; the sizes
	// above give the first hint.
	EXPECT_TRUE(got == expected);
}

TEST(SuperviseOutput, WithoutFileOrSyslogLinesGoToTheSupervisorsStdout)
{
	Supervision s;
	s.start({"-r", "-C", "0", "-P", s.supervisor_pidfile()}, {"out", "hello", "raw", "bye"});
	ASSERT_TRUE(s.ordinary_end().has_value());
	// With -C 0 the limit is used up by the first run, so the text stands here once in spite of
	// -r. The last piece has no newline and gets none.
	EXPECT_EQ(kt::read_file(s / "stdout"), "hello\nbye");
	EXPECT_EQ(kt::read_file(s / "stderr"), "");
}

TEST(SuperviseOutput, SyslogMessagesCarryPriorityFacilityTagAndThePid)
{
	std::string why = kt::devlog_unavailable();
	if (!why.empty())
		GTEST_SKIP() << why;
	// The facilities are the shifted values of syslog.h: local3 is number 19, and 19 * 8 = 152.
	// With -S alone the messages come as notice, 5, from daemon, 3 * 8 = 24.
	struct Case {
		std::vector<std::string> opts;
		int priority, facility;
		std::string tag;
	} cases[] = {
	    {{"-S"}, 5, 24, "kestul"},
	    {{"-s", "err", "-l", "local3", "-T", "webjob"}, 3, 152, "webjob"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.tag);
		// Declared before the Supervision and so destroyed after it, which keeps the pointer
		// handed to start valid for as long as the Supervision exists.
		kt::DevLog devlog;
		Supervision s;
		// Two lines in one write, so that they reach the relay together.
		s.start(kt::concat(c.opts, {"-P", s.supervisor_pidfile()}),
		    {"out", "first", "err", "second", "raw", "third\nfourth\n", "raw", "tail"},
		    {.devlog = &devlog});
		pid_t sup = s.supervisor();
		ASSERT_TRUE(s.ordinary_end().has_value());
		// Collected after the supervisor has ended, when it can send no more, so a surplus message
		// would be in the list too.
		std::vector<kt::SyslogMessage> got = devlog.receive_messages();
		std::vector<std::string> texts;
		for (const auto &m : got) {
			texts.push_back(m.message);
			EXPECT_EQ(m.priority, c.priority);
			EXPECT_EQ(m.facility, c.facility);
			EXPECT_EQ(m.tag, c.tag);
			EXPECT_EQ(m.pid, sup) << "LOG_PID: the supervisor's id";
		}
		// One message per line, without its newline, in order.
		EXPECT_EQ(texts, (std::vector<std::string>{"first", "second", "third", "fourth", "tail"}));
	}
}

// ---------------------------------------------------------------------------
// Faults and what the command inherits

TEST(SuperviseFaults, ChildWithClosedOutputCostsTheSupervisorNoCpu)
{
	Supervision s;
	std::string ready = s / "ready";
	// The child closes its output but lives on for 4 s. The read end of the pipe then stays at end
	// of file, which counts as readable, and a supervisor that went on polling it would spin.
	s.start({"-P", s.supervisor_pidfile()}, {"close-std", "touch", ready, "sleep", "4"});
	pid_t sup = s.supervisor();
	ASSERT_TRUE(kt::wait_until([&] { return kt::file_exists(ready); }));
	// Gives the supervisor time to notice the end of file, so that handling it once is not part of
	// the measurement.
	pause_for(0.1);
	long before = kt::proc_cpu_ticks(sup);
	pause_for(2);
	long after = kt::proc_cpu_ticks(sup);
	ASSERT_GE(before, 0);
	ASSERT_GE(after, 0);
	std::printf("supervisor CPU over 2 s with the pipe at its end: %ld ticks (%ld/s)\n", after - before,
	    sysconf(_SC_CLK_TCK));
	// At 100 ticks per second a spinning supervisor would gain about 200 in the two seconds. One
	// tick is allowed for ordinary bookkeeping.
	EXPECT_LE(after - before, 1);
	kill(sup, SIGTERM);
	ASSERT_TRUE(s.ordinary_end().has_value());
}

TEST(SuperviseFaults, DescendantHoldingThePipeDoesNotHangTheSupervisor)
{
	Supervision s;
	std::string sleepers = s / "sleepers";
	// The sleeper inherits the write end of the pipe and keeps it open after its parent exits. The
	// supervisor must therefore act on the child's end and not wait for an end of file.
	s.start(kt::concat({"-r", "-o", s.out()}, s.pidfile_args()),
	    {"report", s.runs_file(), "sleeper", "60", sleepers, "out", "bye", "raw", "partial"});
	pid_t sup = s.supervisor();
	// The restart follows although the pipe never reaches its end, and
	// before it the last line and the partial one have come out.
	ASSERT_TRUE(s.wait_runs(2));
	// rfind with position 0 tests for a prefix: it gives 0 if the file starts with this text and
	// npos otherwise. Text of the second run may already follow.
	EXPECT_EQ(kt::read_file(s.out()).rfind("bye\npartial", 0), 0u) << "delivered at the first child's end";
	EXPECT_TRUE(kt::wait_until([&] { return kt::count_of(kt::read_file(s.out()), "bye\npartial") >= 2; }))
	    << kt::read_file(s.out());

	kill(sup, SIGTERM);
	ASSERT_TRUE(s.ordinary_end(5).has_value()) << "SIGTERM still ends the supervisor";
	EXPECT_FALSE(kt::file_exists(s.supervisor_pidfile()));
	EXPECT_FALSE(kt::file_exists(s.child_pidfile()));
	// The sleepers outlive it; kill them by pid.
	std::istringstream pids(kt::read_file(sleepers));
	// Every run left a sleeper of its own, so at least two ids are listed. They would last 60 s,
	// hence the kill before the final wait.
	for (pid_t pid; pids >> pid;) {
		EXPECT_TRUE(kt::process_alive(pid));
		kill(pid, SIGKILL);
	}
	EXPECT_TRUE(s.wait_all_ended());
}

TEST(SuperviseInherit, CommandInheritsOnlyTheStandardDescriptors)
{
	std::unique_ptr<kt::DevLog> devlog;
	// Has the supervisor open an output file and both pidfiles, so that there are descriptors
	// which could leak into the command; -S adds the syslog socket where it can be had.
	std::vector<std::string> opts = {"-o", "out", "-p", "child.pid", "-P", "sup.pid"};
	if (kt::devlog_unavailable().empty()) {
		devlog = std::make_unique<kt::DevLog>();
		opts.push_back("-S");
	} else {
		std::printf("without syslog: %s\n", kt::devlog_unavailable().c_str());
	}
	Supervision s;
	s.start(opts, {"report", s.runs_file()}, {.devlog = devlog.get()});
	ASSERT_TRUE(s.supervisor_end().has_value());
	auto runs = s.runs();
	ASSERT_EQ(runs.size(), 1u);
	EXPECT_EQ(runs[0].fds, "0,1,2")
	    << "not the queue, its signalfd or timerfd, the pipe's read end, the pidfiles, "
	       "the output file or the syslog socket";
}

TEST(SuperviseInherit, CommandStartsWithKestulsMaskAndDispositions)
{
	struct Case {
		std::vector<int> ignored, blocked;      // as kestul is started
		std::vector<int> command_ignored;       // what the command gets
	} cases[] = {
	    {{SIGUSR2}, {SIGUSR1}, {SIGUSR2}},
	    // Started under nohup, say: SIGHUP and SIGTERM come back to the
	    // default all the same, the mask stays as it was.
	    {{SIGHUP, SIGTERM, SIGPIPE, SIGINT}, {SIGHUP, SIGTERM}, {SIGPIPE, SIGINT}},
	    {{}, {}, {}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE("ignored " + sigset_hex(c.ignored) + " blocked " + sigset_hex(c.blocked));
		// Options for the program that starts kestul: -i ignores a signal and -b blocks it, so
		// kestul begins life with exactly this state.
		std::vector<std::string> harness;
		for (int sig : c.ignored)
			harness.insert(harness.end(), {"-i", std::to_string(sig)});
		for (int sig : c.blocked)
			harness.insert(harness.end(), {"-b", std::to_string(sig)});
		Supervision s;
		s.start(s.pidfile_args(), {"report", s.runs_file(), "sleep", "0.3"}, {.harness_opts = harness});
		pid_t sup = s.supervisor();
		ASSERT_TRUE(s.wait_runs(1));
		// Read while the supervisor is alive, since its /proc entry goes away with it. The
		// command's sleep of 0.3 s keeps it running long enough.
		std::string sup_ign = kt::proc_status_field(sup, "SigIgn");
		ASSERT_TRUE(s.ordinary_end().has_value());
		auto runs = s.runs();
		ASSERT_EQ(runs.size(), 1u);
		EXPECT_EQ(runs[0].sigblk, sigset_hex(c.blocked));
		EXPECT_EQ(runs[0].sigign, sigset_hex(c.command_ignored));
		// Checked in every row, also where nothing was ignored at the start: the supervisor
		// ignores these two itself, while the command must get them with the default action.
		for (int sig : {SIGHUP, SIGTERM})
			EXPECT_TRUE(in_sigset(sup_ign, sig)) << sig << " ignored by the supervisor " << sup_ign;
	}
}

TEST(SuperviseInherit, SigchldIgnoredAtStartStillRestartsAndEnds)
{
	// While SIGCHLD is ignored the kernel discards ended children by itself and leaves waitpid no
	// status to collect. A supervisor that kept this inherited setting could not follow its runs.
	Supervision s;
	s.start(kt::concat({"-r", "-C", "1"}, s.pidfile_args()), {"report", s.runs_file(), "sleep", "0.3"},
	    {.harness_opts = {"-i", std::to_string(SIGCHLD)}});
	pid_t sup = s.supervisor();
	ASSERT_TRUE(s.wait_runs(1));
	std::string sup_ign = kt::proc_status_field(sup, "SigIgn");
	ASSERT_TRUE(s.ordinary_end().has_value()) << "the supervisor learned of its children's end";
	EXPECT_FALSE(in_sigset(sup_ign, SIGCHLD)) << "SIGCHLD taken back to the default: " << sup_ign;
	auto runs = s.runs();
	ASSERT_EQ(runs.size(), 2u);
	for (const ProbeRun &r : runs)
		EXPECT_EQ(r.sigign, sigset_hex({SIGCHLD})) << "the command gets SIGCHLD ignored as kestul had it";
	EXPECT_FALSE(kt::file_exists(s.child_pidfile()));
	EXPECT_FALSE(kt::file_exists(s.supervisor_pidfile()));
}

TEST(SuperviseTitle, FollowsEachChild)
{
	struct Case {
		std::vector<std::string> opts;
		std::string title;
		size_t runs;
	} cases[] = {
	    {{"-t", "webjob", "-r", "-C", "1"}, "webjob", 2},
	    {{}, probe(), 1}, // the command as written
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.title);
		Supervision s;
		s.start(kt::concat(c.opts, s.pidfile_args()), {"report", s.runs_file(), "sleep", "0.5"});
		pid_t sup = s.supervisor();
		// The title is checked during the loop because the next run replaces it. For k = 2 it must
		// carry the second run's id, so a title left over from the first one fails.
		for (size_t k = 1; k <= c.runs; k++) {
			ASSERT_TRUE(s.wait_runs(k));
			std::string want = "kestul: " + c.title + "[" + std::to_string(s.runs()[k - 1].pid) + "]";
			// The whole command line is compared, so a remnant of the original arguments behind
			// the title would fail as well.
			EXPECT_TRUE(kt::wait_until([&] { return kt::proc_cmdline(sup) == want; }, 2))
			    << kt::proc_cmdline(sup) << " instead of " << want;
		}
		ASSERT_TRUE(s.supervisor_end().has_value());
	}
}

TEST(SuperviseInherit, SupervisorLowersItsOomScoreAndTheCommandGetsItBack)
{
	Supervision s;
	std::string ready = s / "ready";
	s.start({"-P", s.supervisor_pidfile()}, {"report", s.runs_file(), "touch", ready, "sleep", "10"},
	    {.harness_opts = {"-O", "200"}});
	pid_t sup = s.supervisor();
	ASSERT_TRUE(kt::wait_until([&] { return kt::file_exists(ready); }));
	std::string path = "/proc/" + std::to_string(sup) + "/oom_score_adj";
	int score = std::atoi(kt::read_file(path).c_str());
	std::printf("started at 200, supervisor oom_score_adj %d\n", score);
	EXPECT_LT(score, 200);
	// As low as the kernel goes: -1000 with CAP_SYS_RESOURCE, else the
	// floor it keeps for the process, and one below is refused.
	if (score > -1000) {
		int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
		ASSERT_GE(fd, 0);
		std::string lower = std::to_string(score - 1);
		// The kernel judges the value when it is written, so the open succeeds and the refusal
		// comes from write.
		EXPECT_EQ(write(fd, lower.data(), lower.size()), -1);
		EXPECT_EQ(errno, EACCES);
		close(fd);
	}
	auto runs = s.runs();
	ASSERT_EQ(runs.size(), 1u);
	// The command reports the score it was started with, although its parent runs with a lower
	// one: the value is put back before the command begins.
	EXPECT_EQ(runs[0].oom, "200");
	kill(sup, SIGTERM);
	ASSERT_TRUE(s.supervisor_end().has_value());
}

bool has_cap_sys_resource()
{
	std::string eff = kt::proc_status_field(getpid(), "CapEff");
	// CapEff is a mask in hexadecimal, with capability number 24 at bit 24. An empty field counts
	// as not having it, and the test for that also keeps stoull from throwing on an empty string.
	return !eff.empty() && ((std::stoull(eff, nullptr, 16) >> 24) & 1); // CAP_SYS_RESOURCE
}

// The kernel lets a process lower its score down to the last value a
// privileged writer gave it, and fork hands that floor on.  The command
// must get back the floor kestul started with, not the supervisor's.
TEST(SuperviseInherit, CommandRunAsAnotherUserCannotLowerItsOomScore)
{
	if (!kt::is_root())
		GTEST_SKIP() << "needs root: runs kestul -u among fake users";
	if (!has_cap_sys_resource())
		GTEST_SKIP() << "needs CAP_SYS_RESOURCE: without it the supervisor keeps the floor it was "
		                "started with, and the command has nothing to inherit";
	kt::TempDir dir;
	ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0); // the command writes here as ktuser
	std::string tries = dir / "tries";
	std::vector<int> detached;
	// The subreaper sets 200 with privilege, which makes 200 the floor kestul starts with. The
	// command then runs as ktuser and tries 199, one below that floor, and -1000.
	kt::RunResult r = kt::run_in_fake_users(
	    {"ktuser:x:64123:64123::/home/ktuser:/bin/sh\n", "ktuser:x:64123:\n"},
	    {kt::test_program("subreaper"), "-O", "200", dir / "reaped", kt::kestul_binary(), "-u", "ktuser",
	        "-P", dir / "sup.pid", probe(), "report", dir / "runs", "try-oom", "199", tries, "try-oom",
	        "-1000", tries},
	    {}, &detached);
	EXPECT_EQ(r.exit_code(), 0) << r.err;
	auto runs = parse_runs(kt::read_file(dir / "runs"));
	ASSERT_EQ(runs.size(), 1u) << r.err;
	EXPECT_EQ(runs[0].oom, "200");
	// Had the supervisor's lower floor been handed on, the kernel would have accepted 199.
	EXPECT_EQ(kt::read_file(tries), "oom 199 EACCES\noom -1000 EACCES\n");
}

// ---------------------------------------------------------------------------
// The restart wait and the restart limit, in process

TEST(RestartLimit, DecidesAndCounts)
{
	// A call first counts the restart and then compares. With a limit of 2 and 2 done, the count
	// becomes 3, which is past the limit, so restarting is turned off and the count stays one
	// above the limit.
	struct Case {
		bool enabled;
		int count, done;
		bool enabled_after;
		int done_after;
	} cases[] = {
	    {true, -1, 0, true, 0},   // no limit: never stops, nothing counted
	    {true, -1, 7, true, 7},
	    {true, 0, 0, false, 1},   // -C 0: no restart at all
	    {true, 2, 0, true, 1},
	    {true, 2, 1, true, 2},
	    {true, 2, 2, false, 3},   // the limit used up
	    {true, 128, 127, true, 128},
	    {true, 128, 128, false, 129},
	    {false, 2, 0, false, 0},  // disabled by SIGTERM: nothing changes
	    {false, -1, 3, false, 3},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE("enabled " + std::to_string(c.enabled) + " count " + std::to_string(c.count) +
		    " done " + std::to_string(c.done));
		struct kestul_state st;
		kestul_state_init(&st);
		st.restart_enabled = c.enabled;
		st.restart_count = c.count;
		st.restarts_done = c.done;
		apply_restart_limit(&st);
		EXPECT_EQ(st.restart_enabled, c.enabled_after);
		EXPECT_EQ(st.restarts_done, c.done_after);
	}
}

TEST(RestartLimit, CountNMeansNPlusOneRuns)
{
	for (int n : {0, 1, 2, 5, 128}) {
		SCOPED_TRACE(n);
		struct kestul_state st;
		kestul_state_init(&st);
		st.restart_enabled = true;
		st.restart_count = n;
		// The first run needs no permission, and a call that leaves restarting enabled grants one
		// more. For n = 2 the calls raise the count to 1, 2 and 3; the third disables restarting,
		// and runs ends at 3.
		int runs = 1;
		for (apply_restart_limit(&st); st.restart_enabled; apply_restart_limit(&st))
			runs++;
		EXPECT_EQ(runs, n + 1);
	}
}

// kestul_sleep in a forked child set up as the supervisor has it: output
// file, both pidfiles, the event queue.  The child reports on `result`
// once the wait returns.
struct SleepChild {
	pid_t pid = -1;
	// The read end of the pipe for the report. start_sleep hands it over, and the destructor
	// closes it.
	int result = -1;
	~SleepChild()
	{
		if (result >= 0)
			close(result);
		// The check matters: kill with pid -1 would send SIGKILL to every process this user may
		// signal. A child is still here if a test stops early, and waitpid then keeps it from
		// staying a zombie.
		if (pid > 0) {
			kill(pid, SIGKILL);
			waitpid(pid, nullptr, 0);
		}
	}
	// The seconds the wait lasted, once the child has reported them.
	double elapsed()
	{
		char buf[64] = {0};
		// Blocks until the child reports or ends. If it ends without a report, the pipe is at its
		// end, read gives 0 and the result is -1. One byte is held back so that the text stays
		// terminated for atof.
		ssize_t n = read(result, buf, sizeof(buf) - 1);
		return n > 0 ? std::atof(buf) : -1;
	}
	int wait_status()
	{
		int status = -1;
		waitpid(pid, &status, 0);
		// The child has been collected and its id may be given to another process, so the
		// destructor must not signal it.
		pid = -1;
		return status;
	}
};

// With stop_timers_left, the timers of -k and -g are pending as a cycle can
// leave them, and fire during the wait.
void start_sleep(SleepChild *c, const kt::TempDir &dir, bool restart_enabled, bool stop_timers_left = false)
{
	// Two pipes lead from the child to the test: one byte on the first says that the wait is set
	// up, and the second carries the measured seconds.
	int ready[2], result[2];
	ASSERT_EQ(pipe(ready), 0);
	ASSERT_EQ(pipe(result), 0);
	c->pid = fork();
	ASSERT_GE(c->pid, 0);
	if (c->pid == 0) {
		close(ready[0]);
		close(result[0]);
		signal(SIGHUP, SIG_IGN);
		signal(SIGTERM, SIG_IGN);
		// A stricter inherited mask such as 077 would turn 0640 into 0600. With 022 the mode comes
		// through unchanged, as the test of the reopened file expects.
		umask(022);
		static struct kestul_state st;
		kestul_state_init(&st);
		st.restart_enabled = restart_enabled;
		st.restart_delay = 1;
		st.reopen_on_sighup = true;
		// st keeps a bare pointer to the output name, so the string has to live as long as st
		// does.
		static std::string out = dir / "out", child = dir / "child.pid", sup = dir / "sup.pid";
		st.output_file = out.c_str();
		st.output_file_mode = 0640;
		st.output_fd = open(st.output_file, O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0640);
		st.child_pidfh = pidfile_open(child.c_str(), 0600, nullptr);
		st.supervisor_pidfh = pidfile_open(sup.c_str(), 0600, nullptr);
		// Leaving before the ready byte is written closes the pipe, and the test's read of that
		// byte then fails instead of hanging.
		if (st.output_fd < 0 || st.child_pidfh == nullptr || st.supervisor_pidfh == nullptr)
			_exit(125);
		// Opened before the ready byte goes out, because the tests send their signals as soon as
		// they have read it.
		open_event_queue(&st);
		if (stop_timers_left) {
			start_kill_timer(&st); // kill_after 0: fires at once
			start_group_timer(&st);
		}
		(void)!write(ready[1], "r", 1);
		double t0 = kt::now();
		kestul_sleep(&st);
		char buf[64];
		int n = std::snprintf(buf, sizeof(buf), "%.3f", kt::now() - t0);
		(void)!write(result[1], buf, n);
		// _exit leaves without running the destructors and exit handlers that the fork copied from
		// the test program.
		_exit(0);
	}
	// While the test held these write ends itself, a child that died silently would leave its
	// reads blocked, since the pipes would not reach their end.
	close(ready[1]);
	close(result[1]);
	c->result = result[0];
	char r;
	ASSERT_EQ(read(ready[0], &r, 1), 1) << "the child could not set up the wait";
	close(ready[0]);
}

TEST(RestartWait, ReturnsAtOnceWhenRestartingIsDisabled)
{
	kt::TempDir dir;
	SleepChild c;
	start_sleep(&c, dir, false);
	double elapsed = c.elapsed();
	// A negative value would mean that the child ended without reporting.
	EXPECT_GE(elapsed, 0);
	EXPECT_LT(elapsed, 0.5);
	EXPECT_EQ(c.wait_status(), 0);
}

TEST(RestartWait, SigtermEndsTheProcessWithStatusOneAndRemovesThePidfiles)
{
	kt::TempDir dir;
	SleepChild c;
	start_sleep(&c, dir, true);
	EXPECT_TRUE(kt::file_exists(dir / "child.pid"));
	kill(c.pid, SIGTERM);
	int status = c.wait_status();
	// SIGTERM during the wait ends the process from inside kestul_sleep. Had the call returned,
	// the child would have reported and exited with 0.
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
	EXPECT_LT(c.elapsed(), 0) << "the wait did not return";
	EXPECT_FALSE(kt::file_exists(dir / "child.pid"));
	EXPECT_FALSE(kt::file_exists(dir / "sup.pid"));
}

TEST(RestartWait, SighupReopensAndSigchldIsIgnoredWhileTheWaitGoesOn)
{
	kt::TempDir dir;
	SleepChild c;
	start_sleep(&c, dir, true);
	ASSERT_EQ(rename((dir / "out").c_str(), (dir / "out.1").c_str()), 0);
	kill(c.pid, SIGHUP);
	// The limit of 0.8 s is shorter than the 1 s wait, so the file has to appear while the wait is
	// still running.
	EXPECT_TRUE(kt::wait_until([&] { return kt::file_exists(dir / "out"); }, 0.8));
	struct stat st;
	ASSERT_EQ(stat((dir / "out").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0640u);
	kill(c.pid, SIGCHLD);
	double elapsed = c.elapsed();
	std::printf("the wait lasted %.3f s\n", elapsed);
	// If SIGHUP or SIGCHLD cut the wait short, the time would fall below the configured second.
	EXPECT_GE(elapsed, 0.95);
	EXPECT_LT(elapsed, 2.0);
	EXPECT_EQ(c.wait_status(), 0);
}

TEST(RestartWait, StopTimersLeftByTheCycleDoNotEndIt)
{
	kt::TempDir dir;
	SleepChild c;
	start_sleep(&c, dir, true, true);
	double elapsed = c.elapsed();
	// The kill timer fires at once, so a wait that took it for its own would report a time close
	// to zero.
	EXPECT_GE(elapsed, 0.95);
	EXPECT_LT(elapsed, 2.0);
	EXPECT_EQ(c.wait_status(), 0);
}

} // namespace
