// What the supervisor tells an admin, end to end: the event lines of -E in
// the output file and in syslog, the exit statuses of -x that end the
// restarts, and the status file of --status-file as any user reads it.
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/state.h"
#include "supervise/restart.h"
#include "supervise/status_file.h"
#include "support/child.h"
#include "support/devlog.h"
#include "support/e2e.h"
#include "support/supervision.h"

namespace {

using kt::Supervision;

using kt::now;

std::vector<std::string> lines_of(const std::string &text)
{
	std::vector<std::string> lines;
	std::istringstream in(text);
	for (std::string line; std::getline(in, line);)
		lines.push_back(line);
	return lines;
}

// The texts of the lines "kestul[SUP]: TEXT" in the file, in order; the
// command's own lines are left out.
std::vector<std::string> events_in(const std::string &text, pid_t sup)
{
	std::string prefix = "kestul[" + std::to_string(sup) + "]: ";
	std::vector<std::string> events;
	for (const auto &line : lines_of(text))
		if (line.starts_with(prefix))
			events.push_back(line.substr(prefix.size()));
	return events;
}

// One status file's keys and values, in the order found.
std::vector<std::pair<std::string, std::string>> status_fields(const std::string &text)
{
	std::vector<std::pair<std::string, std::string>> fields;
	for (const auto &line : lines_of(text)) {
		auto eq = line.find('=');
		fields.emplace_back(line.substr(0, eq), eq == std::string::npos ? "" : line.substr(eq + 1));
	}
	return fields;
}

std::string status_value(const std::string &text, const std::string &key)
{
	for (const auto &[k, v] : status_fields(text))
		if (k == key)
			return v;
	return "(no " + key + ")";
}

// Every status file seen has the keys in their order, each with a value of
// its form, and names the supervisor.
void expect_well_formed(const std::string &text, pid_t sup)
{
	SCOPED_TRACE("status file:\n" + text);
	auto f = status_fields(text);
	std::vector<std::string> keys;
	for (const auto &kv : f)
		keys.push_back(kv.first);
	ASSERT_EQ(keys, (std::vector<std::string>{"state", "pid", "since", "runs", "last", "supervisor"}));
	EXPECT_TRUE(std::regex_match(f[0].second, std::regex("starting|running|stopping|waiting|stopped")));
	bool has_child = f[0].second == "running";
	EXPECT_TRUE(std::regex_match(f[1].second, std::regex(has_child ? "[1-9][0-9]*" : "([1-9][0-9]*)?")));
	EXPECT_TRUE(std::regex_match(f[2].second,
	    std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)")));
	EXPECT_TRUE(std::regex_match(f[3].second, std::regex("[0-9]+")));
	EXPECT_TRUE(std::regex_match(f[4].second, std::regex("none|status [0-9]+|signal SIG[A-Z0-9+]+")));
	EXPECT_EQ(f[5].second, std::to_string(sup));
}

// The states the samples show, repeats dropped.
std::vector<std::string> states_seen(const std::vector<std::string> &samples)
{
	std::vector<std::string> states;
	for (const auto &s : samples) {
		if (s == "missing")
			continue;
		std::string st = status_value(s, "state");
		if (states.empty() || states.back() != st)
			states.push_back(st);
	}
	return states;
}

// Whether seen is a subsequence of allowed.
bool in_order(const std::vector<std::string> &seen, const std::vector<std::string> &allowed)
{
	size_t at = 0;
	for (const auto &s : seen) {
		while (at < allowed.size() && allowed[at] != s)
			at++;
		if (at == allowed.size())
			return false;
		at++;
	}
	return true;
}

std::string join_lines(const std::vector<std::string> &v)
{
	std::string s;
	for (const auto &l : v)
		s += l + "\n";
	return s;
}

// "child 123 exited with status 3 after 0.31 s": the pid and T.
bool parse_end(const std::string &line, pid_t *pid, std::string *how, double *t)
{
	std::smatch m;
	static const std::regex end(R"(child (\d+) (exited with status \d+|killed by signal SIG[A-Z]+) after (\d+\.\d\d) s( \(core dumped\))?)");
	if (!std::regex_match(line, m, end))
		return false;
	*pid = std::atoi(m[1].str().c_str());
	*how = m[2].str() + m[4].str();
	*t = std::atof(m[3].str().c_str());
	return true;
}

// The core_pattern of the kernel writes a core file into the working
// directory, and the hard limit lets the command raise its own.
bool cores_are_dumped()
{
	struct rlimit core;
	std::string pattern = kt::read_file("/proc/sys/kernel/core_pattern");
	return getrlimit(RLIMIT_CORE, &core) == 0 && core.rlim_max != 0 && !pattern.empty() &&
	    pattern[0] != '|';
}

// ---------------------------------------------------------------------------
// How the child ends, times what the restart options make of it

enum class End { Exit0, Exit3, Killed, Core };
enum class Policy { Restart, DoneAt0, DoneAt0And3, Limit1 };

struct EndCase {
	End end;
	Policy policy;
};

std::string end_name(End e)
{
	switch (e) {
	case End::Exit0: return "Exit0";
	case End::Exit3: return "Exit3";
	case End::Killed: return "Sigkill";
	case End::Core: return "Core";
	}
	return "?";
}

std::string policy_name(Policy p)
{
	switch (p) {
	case Policy::Restart: return "R";
	case Policy::DoneAt0: return "RX0";
	case Policy::DoneAt0And3: return "RX03";
	case Policy::Limit1: return "RC1";
	}
	return "?";
}

void PrintTo(const EndCase &c, std::ostream *os)
{
	*os << end_name(c.end) << " under " << policy_name(c.policy);
}

class ChildEnds : public testing::TestWithParam<EndCase> {};

TEST_P(ChildEnds, EventLinesRestartsAndTheStatusFile)
{
	constexpr double RUN_TIME = 0.3;
	const EndCase c = GetParam();
	if (c.end == End::Core && !cores_are_dumped())
		GTEST_SKIP() << "no core is dumped here (core size hard limit 0, or core_pattern a pipe)";

	std::vector<std::string> policy;
	switch (c.policy) {
	case Policy::Restart: policy = {"-r"}; break;
	case Policy::DoneAt0: policy = {"-r", "-x", "0"}; break;
	case Policy::DoneAt0And3: policy = {"-r", "-x", "0,3"}; break;
	case Policy::Limit1: policy = {"-r", "-C", "1"}; break;
	}
	std::vector<std::string> end_action;
	std::string end_text, last;
	int code = -1;
	switch (c.end) {
	case End::Exit0: end_action = {"exit", "0"}; code = 0; break;
	case End::Exit3: end_action = {"exit", "3"}; code = 3; break;
	case End::Killed: end_action = {"kill-self", std::to_string(SIGKILL)}; break;
	case End::Core: end_action = {"kill-self", std::to_string(SIGSEGV)}; break;
	}
	if (code >= 0) {
		end_text = "exited with status " + std::to_string(code);
		last = "status " + std::to_string(code);
	} else if (c.end == End::Killed) {
		end_text = "killed by signal SIGKILL";
		last = "signal SIGKILL";
	} else {
		end_text = "killed by signal SIGSEGV (core dumped)";
		last = "signal SIGSEGV";
	}
	bool done = (c.policy == Policy::DoneAt0 && code == 0) ||
	    (c.policy == Policy::DoneAt0And3 && (code == 0 || code == 3));
	bool limited = c.policy == Policy::Limit1;
	bool endless = !done && !limited;

	Supervision s;
	const std::string status = s / "status";
	double started = now();
	s.start(kt::concat(policy, {"-E", "-o", s.out(), "-P", s.supervisor_pidfile(), "--status-file", status}),
	    kt::concat({"report", s.runs_file(), "sleep", "0.3"}, end_action));
	ASSERT_EQ(s.invoker_status(), 0);
	pid_t sup = s.supervisor();
	ASSERT_GT(sup, 0);

	std::vector<std::string> samples;
	std::thread watcher([&] { samples = s.watch(status, 30); });
	if (endless) {
		// Restarted for ever: stopped once the second run is under way.
		EXPECT_TRUE(s.wait_runs(2, 20)) << kt::read_file(s.out());
		kill(sup, SIGTERM);
	}
	watcher.join();
	auto end = s.ordinary_end(20);
	ASSERT_TRUE(end.has_value()) << s.diagnostics();
	double elapsed = now() - started;

	auto runs = s.runs();
	size_t expected_runs = done ? 1 : 2;
	if (endless)
		ASSERT_GE(runs.size(), 2u);
	else
		ASSERT_EQ(runs.size(), expected_runs);

	// The lines as they must be, with the numbers the runs had.
	std::vector<std::string> events = events_in(kt::read_file(s.out()), sup);
	SCOPED_TRACE("events:\n" + join_lines(events));
	std::vector<std::string> expected;
	for (size_t i = 0; i < expected_runs; i++) {
		// The status file's directory stays the supervisor's.
		EXPECT_EQ(runs[i].fds, "0,1,2") << "run " << i;
		std::string pid = std::to_string(runs[i].pid);
		expected.push_back("started child " + pid + " (run " + std::to_string(i + 1) + ")");
		if (i == 1 && endless)
			break;
		expected.push_back("child " + pid + " " + end_text + " after T s");
		if (done)
			expected.push_back("not restarting: " + last + " means done");
		else if (limited && i == 1)
			expected.push_back("restart limit 1 reached");
		else
			expected.push_back("restarting in 1 s");
	}
	ASSERT_GE(events.size(), expected.size());
	for (size_t i = 0; i < expected.size(); i++) {
		SCOPED_TRACE("event " + std::to_string(i));
		pid_t pid;
		std::string how;
		double t;
		if (parse_end(events[i], &pid, &how, &t)) {
			// T: from the fork to the end, so at least the sleep, and
			// within what the whole scenario took.
			EXPECT_GE(t, RUN_TIME - 0.01);
			EXPECT_LE(t, elapsed);
			events[i] = "child " + std::to_string(pid) + " " + how + " after T s";
		}
		EXPECT_EQ(events[i], expected[i]);
	}
	if (!endless) {
		EXPECT_EQ(events.size(), expected.size());
	}

	// Every version of the status file seen was whole, and the states
	// came in their order.
	for (const auto &sample : samples)
		if (sample != "missing")
			expect_well_formed(sample + "\n", sup);
	std::vector<std::string> states = states_seen(samples);
	SCOPED_TRACE("states: " + join_lines(states));
	std::vector<std::string> allowed = done ?
	    std::vector<std::string>{"starting", "running", "stopping", "stopped"} :
	    std::vector<std::string>{"starting", "running", "waiting", "running", "waiting", "stopping", "stopped"};
	EXPECT_TRUE(in_order(states, allowed));
	if (!done) { // a second long, never missed
		EXPECT_NE(std::find(states.begin(), states.end(), "waiting"), states.end());
	}
	ASSERT_FALSE(states.empty());
	EXPECT_EQ(states.back(), "stopped");

	// Left in place at the end, telling how the last run ended.
	std::string final_text = kt::read_file(status);
	expect_well_formed(final_text, sup);
	EXPECT_EQ(status_value(final_text, "state"), "stopped");
	EXPECT_EQ(status_value(final_text, "pid"), "");
	EXPECT_EQ(status_value(final_text, "runs"), std::to_string(runs.size()));
	if (!endless) {
		EXPECT_EQ(status_value(final_text, "last"), last);
	}
	struct stat st;
	ASSERT_EQ(stat(status.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0644u);
	EXPECT_FALSE(kt::file_exists(s / ".status.tmp"));
}

std::vector<EndCase> all_end_cases()
{
	std::vector<EndCase> cases;
	for (End e : {End::Exit0, End::Exit3, End::Killed, End::Core})
		for (Policy p : {Policy::Restart, Policy::DoneAt0, Policy::DoneAt0And3, Policy::Limit1})
			cases.push_back({e, p});
	return cases;
}

INSTANTIATE_TEST_SUITE_P(Events, ChildEnds, testing::ValuesIn(all_end_cases()),
    [](const testing::TestParamInfo<EndCase> &info) {
	    return end_name(info.param.end) + "_" + policy_name(info.param.policy);
    });

// An exit that means done ends the supervisor at once: no restart delay is
// waited for a run that will not come, and the pidfiles go.  The event
// lines come whatever -m relays of the command.
TEST(Events, AnExitThatMeansDoneEndsTheSupervisorWithoutAWait)
{
	Supervision s;
	double started = now();
	s.start(kt::concat({"-R", "60", "-x", "0,3", "-E", "-m", "0", "-o", s.out()}, s.pidfile_args()),
	    {"report", s.runs_file(), "out", "not relayed", "exit", "3"});
	pid_t sup = s.supervisor();
	auto end = s.ordinary_end(30);
	ASSERT_TRUE(end.has_value()) << s.diagnostics();
	EXPECT_LT(now() - started, 30) << "the restart delay was waited";
	EXPECT_EQ(s.runs().size(), 1u);
	EXPECT_FALSE(kt::file_exists(s.child_pidfile()));
	EXPECT_FALSE(kt::file_exists(s.supervisor_pidfile()));
	std::string got = kt::read_file(s.out());
	EXPECT_EQ(events_in(got, sup).size(), 3u) << got;
	EXPECT_EQ(got.find("not relayed"), std::string::npos);
	EXPECT_NE(got.find("]: not restarting: status 3 means done\n"), std::string::npos) << got;
}

// ---------------------------------------------------------------------------
// Syslog, stops, warnings, partial lines

// The same lines reach syslog as messages of their own, at the priority
// that says how bad the event is; the command's lines keep theirs.
TEST(Events, SyslogGetsTheLinesAtTheirPriorities)
{
	std::string why = kt::devlog_unavailable();
	if (!why.empty())
		GTEST_SKIP() << why;
	struct Case {
		std::vector<std::string> opts;
		std::vector<std::pair<int, std::string>> expected; // priority, text with P for the pid
	} cases[] = {
	    // /dev/full as the output file: every write there fails, and its
	    // warning reaches syslog.
	    {{"-r", "-C", "1", "-o", "/dev/full"},
	     {{5, "started child P1 (run 1)"},
	      {5, "hello"},
	      {4, "warning: write: No space left on device"},
	      {4, "child P1 exited with status 3 after T s"},
	      {5, "restarting in 1 s"},
	      {5, "started child P2 (run 2)"},
	      {5, "hello"},
	      {4, "warning: write: No space left on device"},
	      {4, "child P2 exited with status 3 after T s"},
	      {3, "restart limit 1 reached"}}},
	    // An exit that -x calls done is a success: notice.
	    {{"-r", "-x", "3"},
	     {{5, "started child P1 (run 1)"},
	      {5, "hello"},
	      {5, "child P1 exited with status 3 after T s"},
	      {5, "not restarting: status 3 means done"}}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.opts[1]);
		kt::DevLog devlog;
		Supervision s;
		s.start(kt::concat(c.opts, {"-S", "-E", "-P", s.supervisor_pidfile()}),
		    {"report", s.runs_file(), "out", "hello", "exit", "3"}, {.devlog = &devlog});
		pid_t sup = s.supervisor();
		ASSERT_TRUE(s.ordinary_end().has_value()) << s.diagnostics();
		auto runs = s.runs();
		std::vector<std::pair<int, std::string>> got;
		for (const auto &m : devlog.receive_messages()) {
			EXPECT_EQ(m.facility, 24);
			EXPECT_EQ(m.tag, "kestul");
			EXPECT_EQ(m.pid, sup);
			std::string text = std::regex_replace(m.message, std::regex(R"(after \d+\.\d\d s)"), "after T s");
			for (size_t i = 0; i < runs.size(); i++)
				text = std::regex_replace(text, std::regex("child " + std::to_string(runs[i].pid) + " "),
				    "child P" + std::to_string(i + 1) + " ");
			got.emplace_back(m.priority, text);
		}
		EXPECT_EQ(got, c.expected);
	}
}

// A child that ignores SIGTERM: the stop, its escalation, the end.
TEST(Events, StopThatEscalatesToSigkill)
{
	Supervision s;
	const std::string status = s / "status", term = s / "term";
	s.start({"-E", "-k", "1", "-o", s.out(), "-P", s.supervisor_pidfile(), "--status-file", status},
	    {"trap-term", term, "report", s.runs_file(), "pause"});
	pid_t sup = s.supervisor();
	ASSERT_TRUE(s.wait_runs(1));
	pid_t child = s.runs()[0].pid;
	std::string pid = std::to_string(child);
	ASSERT_TRUE(kt::wait_until([&] { return status_value(kt::read_file(status), "state") == "running"; }));
	double sent = now();
	ASSERT_EQ(kill(sup, SIGTERM), 0);
	ASSERT_TRUE(kt::wait_until([&] { return kt::read_file(term) == "TERM\n"; }));
	EXPECT_EQ(status_value(kt::read_file(status), "state"), "stopping");
	EXPECT_EQ(status_value(kt::read_file(status), "pid"), pid) << "the child still runs";
	ASSERT_TRUE(s.ordinary_end().has_value()) << s.diagnostics();

	std::vector<std::string> events = events_in(kt::read_file(s.out()), sup);
	ASSERT_EQ(events.size(), 4u) << join_lines(events);
	EXPECT_EQ(events[0], "started child " + pid + " (run 1)");
	EXPECT_EQ(events[1], "stopping child " + pid + " (SIGTERM)");
	EXPECT_EQ(events[2], "child " + pid + " still running after 1 s: SIGKILL");
	pid_t ended;
	std::string how;
	double t;
	ASSERT_TRUE(parse_end(events[3], &ended, &how, &t)) << events[3];
	EXPECT_EQ(ended, child);
	EXPECT_EQ(how, "killed by signal SIGKILL");
	EXPECT_GE(t, 1.0);
	// From the fork, a moment before the command's report.
	EXPECT_LE(t, now() - s.runs()[0].t + 0.5);
	EXPECT_GE(now() - sent, 1.0);
	// The command's own line is there too, between the stop and the kill.
	EXPECT_NE(kt::read_file(s.out()).find("got TERM\n"), std::string::npos);
	std::string final_text = kt::read_file(status);
	EXPECT_EQ(status_value(final_text, "state"), "stopped");
	EXPECT_EQ(status_value(final_text, "last"), "signal SIGKILL");
}

// With -g the child's end leaves a member that ignores SIGTERM: the line
// says how many are waited for, and a SIGTERM meanwhile calls the restart
// off, which the status file shows at once.
TEST(Events, GroupLeftBehindIsToldAndAStopCallsTheRestartOff)
{
	Supervision s;
	const std::string status = s / "status", term = s / "term", members = s / "members";
	s.start({"-E", "-g", "-r", "-k", "2", "-o", s.out(), "-P", s.supervisor_pidfile(), "--status-file", status},
	    {"report", s.runs_file(), "trap-term", term, "sleeper", "30", members, "exit", "0"});
	pid_t sup = s.supervisor();
	ASSERT_TRUE(s.wait_runs(1));
	pid_t child = s.runs()[0].pid;
	const std::string prefix = "kestul[" + std::to_string(sup) + "]: ";
	ASSERT_TRUE(kt::wait_until([&] { return kt::read_file(s.out()).find("waiting for") != std::string::npos; }))
	    << kt::read_file(s.out());
	EXPECT_EQ(status_value(kt::read_file(status), "state"), "waiting");
	ASSERT_EQ(kill(sup, SIGTERM), 0);
	ASSERT_TRUE(kt::wait_until([&] { return status_value(kt::read_file(status), "state") != "waiting"; }));
	EXPECT_EQ(status_value(kt::read_file(status), "state"), "stopping");
	ASSERT_TRUE(s.ordinary_end().has_value()) << s.diagnostics();

	std::vector<std::string> events = events_in(kt::read_file(s.out()), sup);
	ASSERT_EQ(events.size(), 3u) << join_lines(events);
	EXPECT_EQ(events[0], "started child " + std::to_string(child) + " (run 1)");
	EXPECT_TRUE(events[1].starts_with("child " + std::to_string(child) + " exited with status 0 after "));
	EXPECT_EQ(events[2], "waiting for 1 processes left in group " + std::to_string(child));
	EXPECT_EQ(s.runs().size(), 1u) << "no restart after the stop";
	EXPECT_EQ(status_value(kt::read_file(status), "state"), "stopped");
}

// Under -f the supervisor's standard error is /dev/null: its warnings
// reach the file all the same, and so does each reopen.
TEST(Events, WarningsAndReopensReachTheFileUnderCloseFds)
{
	Supervision s;
	const std::string out = s.out(), moved = s / "out.1", moved_again = s / "out.2";
	s.start({"-E", "-f", "-H", "-o", out, "-P", s.supervisor_pidfile()},
	    {"out", "before", "pause"});
	pid_t sup = s.supervisor();
	const std::string prefix = "kestul[" + std::to_string(sup) + "]: ";
	ASSERT_TRUE(kt::wait_until([&] { return kt::read_file(out).find("before\n") != std::string::npos; }));

	ASSERT_EQ(rename(out.c_str(), moved.c_str()), 0);
	ASSERT_EQ(kill(sup, SIGHUP), 0);
	ASSERT_TRUE(kt::wait_until([&] { return kt::read_file(out).find("reopened") != std::string::npos; }));
	EXPECT_EQ(kt::read_file(out), prefix + "reopened " + out + "\n");

	// A FIFO in the file's place is refused: the warning goes to the
	// file that was in use.
	ASSERT_EQ(rename(out.c_str(), moved_again.c_str()), 0);
	ASSERT_EQ(mkfifo(out.c_str(), 0600), 0);
	ASSERT_EQ(kill(sup, SIGHUP), 0);
	ASSERT_TRUE(kt::wait_until([&] { return kt::read_file(moved_again).find("warning") != std::string::npos; }));
	EXPECT_EQ(kt::read_file(moved_again), prefix + "reopened " + out + "\n" + prefix + "warning: reopen " + out +
	    ": refusing something other than a regular file or a character device\n");
	EXPECT_EQ(kt::read_file(s / "stderr"), "") << "the invoker's standard error heard nothing after -f";

	ASSERT_EQ(kill(sup, SIGTERM), 0);
	ASSERT_TRUE(s.ordinary_end().has_value()) << s.diagnostics();
}

// The command's last line has no newline: the event line after it starts
// on a line of its own, stamped like the others with -d.
TEST(Events, EventLineAfterAPartialLineStartsALineOfItsOwn)
{
	const std::string stamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}[+-]\d\d:\d\d )";
	for (bool stamped : {false, true}) {
		SCOPED_TRACE(stamped ? "-d" : "without -d");
		Supervision s;
		std::vector<std::string> opts = {"-E", "-o", s.out(), "-P", s.supervisor_pidfile()};
		if (stamped)
			opts.push_back("-d");
		s.start(opts, {"report", s.runs_file(), "out", "whole", "raw", "partial", "exit", "3"});
		pid_t sup = s.supervisor();
		ASSERT_TRUE(s.ordinary_end().has_value()) << s.diagnostics();
		std::string pid = std::to_string(s.runs()[0].pid);
		std::string st = stamped ? stamp : "";
		std::string prefix = st + "kestul\\[" + std::to_string(sup) + "\\]: ";
		std::regex expected(prefix + "started child " + pid + R"( \(run 1\)\n)" + st + "whole\n" + st +
		    "partial\n" + prefix + "child " + pid + R"( exited with status 3 after \d+\.\d\d s\n)");
		std::string got = kt::read_file(s.out());
		EXPECT_TRUE(std::regex_match(got, expected)) << got;
	}
}

// ---------------------------------------------------------------------------
// The status file

// Anyone may read it, whatever the umask, during the run and after it.
TEST(StatusFile, ANonRootReaderSeesTheServiceDuringAndAfterTheRun)
{
	if (!kt::is_root())
		GTEST_SKIP() << "needs root: reads the file as the user nobody (65534)";
	kt::TempDir shared;
	ASSERT_EQ(chmod(shared.path().c_str(), 0755), 0);
	const std::string status = shared / "svc.status";
	auto read_as_nobody = [&] {
		kt::ChildResult r = kt::run_in_child([&] {
			if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
				return std::string("cannot become nobody");
			if (access(status.c_str(), R_OK) != 0)
				return std::string("unreadable: ") + std::strerror(errno);
			return kt::read_file(status);
		});
		EXPECT_TRUE(r.ok()) << r.err;
		return r.report;
	};

	Supervision s;
	const std::string go = s / "go";
	s.start({"--status-file", status, "-P", s.supervisor_pidfile()},
	    {"report", s.runs_file(), "wait-file", go, "exit", "3"}, {.harness_opts = {"-m", "077"}});
	pid_t sup = s.supervisor();
	ASSERT_TRUE(s.wait_runs(1));
	pid_t child = s.runs()[0].pid;
	ASSERT_TRUE(kt::wait_until([&] { return status_value(kt::read_file(status), "state") == "running"; }));

	std::string during = read_as_nobody();
	expect_well_formed(during, sup);
	EXPECT_EQ(status_value(during, "state"), "running");
	EXPECT_EQ(status_value(during, "pid"), std::to_string(child));
	EXPECT_EQ(status_value(during, "runs"), "1");
	EXPECT_EQ(status_value(during, "last"), "none");

	kt::write_file(go, "");
	ASSERT_TRUE(s.ordinary_end().has_value()) << s.diagnostics();
	std::string after = read_as_nobody();
	expect_well_formed(after, sup);
	EXPECT_EQ(status_value(after, "state"), "stopped");
	EXPECT_EQ(status_value(after, "pid"), "");
	EXPECT_EQ(status_value(after, "last"), "status 3");
	struct stat st;
	ASSERT_EQ(stat(status.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode, S_IFREG | 0644);
	EXPECT_EQ(st.st_uid, 0u);
}

// A status file that cannot be made fails the start before anything runs,
// and gives back the pidfiles the start had taken.
TEST(StatusFile, OneThatCannotBeMadeFailsTheStartAndLeavesNoPidfile)
{
	kt::TempDir dir;
	const std::string status = dir / "missing/svc.status", ran = dir / "ran";
	auto r = kt::run({kt::kestul_binary(), "-p", dir / "child.pid", "-P", dir / "sup.pid", "--status-file",
	    status, "--", "/bin/sh", "-c", "touch " + ran});
	EXPECT_EQ(r.exit_code(), 7);
	EXPECT_EQ(r.err, "kestul: status file " + status + ": No such file or directory\n");
	EXPECT_FALSE(kt::file_exists(dir / "child.pid"));
	EXPECT_FALSE(kt::file_exists(dir / "sup.pid"));
	EXPECT_FALSE(kt::file_exists(ran));
}

// Something put in the file's place during the run is left alone and
// warned about, and the next change writes the file again once it is gone.
TEST(StatusFile, APlantedFileDuringTheRunIsRefusedWithAWarning)
{
	Supervision s;
	const std::string status = s / "status", target = s / "target", go = s / "go";
	kt::write_file(target, "untouched\n");
	s.start({"-E", "-r", "-C", "1", "-o", s.out(), "-P", s.supervisor_pidfile(), "--status-file", status},
	    {"wait-file", go, "exit", "0"});
	pid_t sup = s.supervisor();
	ASSERT_TRUE(kt::wait_until([&] { return status_value(kt::read_file(status), "state") == "running"; }));
	ASSERT_EQ(unlink(status.c_str()), 0);
	ASSERT_EQ(symlink(target.c_str(), status.c_str()), 0);
	kt::write_file(go, "");
	ASSERT_TRUE(kt::wait_until([&] {
		return kt::read_file(s.out()).find("warning: status file") != std::string::npos;
	}));
	ASSERT_EQ(unlink(status.c_str()), 0);
	ASSERT_TRUE(s.ordinary_end().has_value()) << s.diagnostics();

	EXPECT_EQ(kt::read_file(target), "untouched\n");
	std::string got = kt::read_file(s.out());
	EXPECT_NE(got.find("kestul[" + std::to_string(sup) + "]: warning: status file " + status +
	    ": refusing a symbolic link\n"), std::string::npos) << got;
	EXPECT_NE(kt::read_file(s / "stderr").find("kestul: status file " + status + ": refusing a symbolic link\n"),
	    std::string::npos);
	EXPECT_EQ(status_value(kt::read_file(status), "state"), "stopped");
	EXPECT_FALSE(kt::file_exists(s / ".status.tmp"));
}

// ---------------------------------------------------------------------------
// The pieces

TEST(SuccessExits, ListsParseIntoTheStatusesTheyName)
{
	const struct {
		const char *list;
		std::vector<int> statuses;
	} cases[] = {
		{"0", {0}},
		{"0,3", {0, 3}},
		{"3,0,3", {0, 3}},
		{"255", {255}},
		{"1,2,250", {1, 2, 250}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.list);
		bool success[EXIT_STATUS_COUNT];
		const char *errstr = "unset";
		ASSERT_TRUE(parse_success_exits(c.list, success, &errstr));
		EXPECT_EQ(errstr, nullptr);
		std::vector<int> got;
		for (int i = 0; i < EXIT_STATUS_COUNT; i++)
			if (success[i])
				got.push_back(i);
		EXPECT_EQ(got, c.statuses);
	}
}

TEST(SuccessExits, ASignalIsNeverASuccessAndWithoutTheListOnlyZeroIs)
{
	kestul_state state;
	kestul_state_init(&state);
	const int exit0 = 0, exit3 = 3 << 8, killed = SIGKILL, term = SIGTERM;
	EXPECT_TRUE(child_end_is_success(&state, exit0));
	EXPECT_FALSE(child_end_is_success(&state, exit3));
	EXPECT_FALSE(child_end_is_success(&state, killed));
	const char *errstr;
	ASSERT_TRUE(parse_success_exits("3", state.report.success_exit, &errstr));
	state.report.success_exit_given = true;
	EXPECT_FALSE(child_end_is_success(&state, exit0));
	EXPECT_TRUE(child_end_is_success(&state, exit3));
	EXPECT_FALSE(child_end_is_success(&state, term));
}

} // namespace
