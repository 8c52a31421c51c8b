// Readiness: -N's notify socket and its messages, --ready-fd's newline, and
// -w that waits for the first run to be ready.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "supervise/notify_message.h"
#include "support/child.h"
#include "support/child.h"
#include "support/e2e.h"
#include "support/fake_users.h"
#include "support/procfs.h"
#include "support/reaper.h"
#include "support/supervision.h"
#include "support/tools.h"

namespace {

// The invoker's last word on every failed start it waited for.
const std::string NOT_STARTED = "kestul: the command was not started\n";

using kt::Supervision;

// ---------------------------------------------------------------------------
// The messages

std::string
understood(const notify_message &m)
{
	std::string s;
	if (m.ready)
		s += "ready ";
	if (m.stopping)
		s += "stopping ";
	if (m.has_status)
		s += "status=[" + std::string(m.status) + "] ";
	if (m.has_errno)
		s += "errno=" + std::to_string(m.error_number) + " ";
	if (m.has_extend)
		s += "extend=" + std::to_string(m.extend_usec) + " ";
	return s;
}

TEST(NotifyMessage, UnderstandsItsAssignmentsAndIgnoresTheRest)
{
	const struct {
		std::string datagram;
		bool message;
		std::string expected;
	} cases[] = {
		{"READY=1", true, "ready "},
		{"READY=1\n", true, "ready "},
		{"STATUS=Processing requests...\nREADY=1\nMAINPID=4711", true,
		 "ready status=[Processing requests...] "},
		// The last STATUS counts; an empty one clears it.
		{"STATUS=a\nSTATUS=b=c", true, "status=[b=c] "},
		{"STATUS=", true, "status=[] "},
		{"STOPPING=1\nERRNO=2", true, "stopping errno=2 "},
		{"EXTEND_TIMEOUT_USEC=5000000", true, "extend=5000000 "},
		{"EXTEND_TIMEOUT_USEC=18446744073709551615", true, "extend=18446744073709551615 "},
		{"ERRNO=2147483647", true, "errno=2147483647 "},
		// Values the keys do not take, keys of no meaning here, lines
		// that are no assignment: nothing.
		{"READY=0\nREADY=2\nREADY=1 \n READY=1\nready=1\nREADY", true, ""},
		{"STOPPING=yes\nERRNO=-1\nERRNO=2x\nERRNO=\nERRNO=2147483648", true, ""},
		{"EXTEND_TIMEOUT_USEC=18446744073709551616\nEXTEND_TIMEOUT_USEC=+5", true, ""},
		{"WATCHDOG=1\nFDSTORE=1\nRELOADING=1\nBARRIER=1\nX_MINE=1\n=1", true, ""},
		{"", true, ""},
		{"\n\n\nREADY=1\n\n", true, "ready "},
		// Carriage returns are no line ends.
		{"READY=1\r\nSTATUS=x", true, "status=[x] "},
		// A null byte anywhere: no message at all.
		{std::string("READY=1\0", 8), false, ""},
		{std::string("\0READY=1", 8), false, ""},
		{std::string("STATUS=a\0b\nREADY=1", 18), false, ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.datagram);
		notify_message m;
		EXPECT_EQ(parse_notify_message(c.datagram, &m), c.message);
		EXPECT_EQ(understood(m), c.expected);
	}
}

TEST(NotifyMessage, StatusTextLosesControlCharactersAndNoCutCharacter)
{
	const struct {
		std::string text;
		size_t size;
		std::string expected;
	} cases[] = {
		{"Serving 3 clients", 64, "Serving 3 clients"},
		{"a\tb\rc\x1b[2Jd\x7f", 64, "a?b?c?[2Jd?"},
		// UTF-8 passes; the C1 controls as UTF-8 spells them do not.
		{"gr\xc3\xbc\xc3\x9f \xe2\x9c\x93", 64, "gr\xc3\xbc\xc3\x9f \xe2\x9c\x93"},
		{"x\xc2\x9b" "31my\xc2\xa0", 64, "x?31my\xc2\xa0"},
		// Cut to 7 bytes: the check mark's three would not all fit.
		{"abcde\xe2\x9c\x93", 8, "abcde"},
		{"abcd\xe2\x9c\x93z", 8, "abcd\xe2\x9c\x93"},
		{"abcdefghij", 8, "abcdefg"},
		{"", 1, ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		std::vector<char> out(c.size, 'Z');
		notify_status_text(c.text, out.data(), out.size());
		EXPECT_EQ(std::string(out.data()), c.expected);
	}
}

// ---------------------------------------------------------------------------
// End to end

double
invoker_time(Supervision &s)
{
	EXPECT_EQ(s.invoker_status(), 0) << s.diagnostics();
	std::string reaped = kt::read_file(s / "reaped");
	pid_t invoker = std::atoi(reaped.substr(reaped.find(' ') + 1).c_str());
	auto r = s.reaped(invoker);
	return r ? r->t : 0;
}

// SIGTERM to the scenario's supervisor, found through its pidfile (-P).
void
stop_supervisor(Supervision &s)
{
	pid_t sup = kt::read_pid_file(s.supervisor_pidfile());
	ASSERT_GT(sup, 0) << s.diagnostics();
	kill(sup, SIGTERM);
	s.ordinary_end();
}

// The "pipe:[...]" descriptors of a process.
int
pipes_open(pid_t pid)
{
	int n = 0;
	std::string dir = "/proc/" + std::to_string(pid) + "/fd/";
	for (int fd = 0; fd < 1024; fd++) {
		char target[256];
		ssize_t len = readlink((dir + std::to_string(fd)).c_str(), target, sizeof(target) - 1);
		if (len > 0 && std::string(target, static_cast<size_t>(len)).starts_with("pipe:"))
			n++;
	}
	return n;
}

bool
abstract_name_bound(const std::string &at_name)
{
	// /proc/net/unix shows an abstract name with "@" for its null byte.
	std::string table = kt::read_file("/proc/net/unix");
	return table.find(" " + at_name + "\n") != std::string::npos;
}

// -w returns once the first run is ready, not at the exec: after the moment
// the command itself reports just before it says so, in every way of
// saying it.  The run is then left running, and it was given nothing past
// standard error but --ready-fd's descriptor.
TEST(Readiness, WaitReturnsOnceTheCommandIsReady)
{
	const struct {
		const char *name;
		std::vector<std::string> options, announce;
		std::string fds;
	} cases[] = {
		{"READY=1", {"-N"}, {"notify", "READY=1"}, "0,1,2"},
		{"other messages first", {"--notify"},
		 {"notify", "STATUS=loading\nX_PHASE=2", "notify", "READY=0\nEXTEND_TIMEOUT_USEC=1000000",
		  "notify", "STATUS=serving\nREADY=1"},
		 "0,1,2"},
		{"from a child of the command", {"-N"}, {"notify-child", "READY=1"}, "0,1,2"},
		{"newline on the descriptor", {"--ready-fd", "5"}, {"write-fd", "5", "go", "write-fd", "5", "\n"},
		 "0,1,2,5"},
		{"newline on descriptor 3", {"--ready-fd=3"}, {"write-fd", "3", "ok\nmore"}, "0,1,2,3"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Supervision s;
		std::vector<std::string> options = {"-w", "-P", s.supervisor_pidfile()};
		options.insert(options.end(), c.options.begin(), c.options.end());
		std::vector<std::string> actions = {"env", "NOTIFY_SOCKET", s / "env", "sleep", "0.3",
		                                    "report", s.runs_file()};
		actions.insert(actions.end(), c.announce.begin(), c.announce.end());
		actions.push_back("pause");
		s.start(options, actions);
		double returned = invoker_time(s);
		auto runs = s.runs();
		ASSERT_EQ(runs.size(), 1u) << "returned before the command was ready\n" << s.diagnostics();
		EXPECT_GE(returned, runs[0].t) << s.diagnostics();
		EXPECT_TRUE(kt::process_alive(runs[0].pid));
		EXPECT_EQ(runs[0].fds, c.fds);
		std::string env = kt::read_file(s / "env");
		if (c.options[0] == "--ready-fd" || c.options[0] == "--ready-fd=3") {
			EXPECT_EQ(env, "unset\n");
		} else {
			// An abstract name, as daemons read it.
			ASSERT_TRUE(env.starts_with("@")) << env;
			env.pop_back();
			EXPECT_TRUE(abstract_name_bound(env)) << env;
		}
		stop_supervisor(s);
		EXPECT_TRUE(s.wait_all_ended()) << s.diagnostics();
		EXPECT_EQ(kt::read_file(s / "stderr"), "");
		// The socket went with its run.
		if (env.starts_with("@")) {
			EXPECT_FALSE(abstract_name_bound(env)) << env;
		}
	}
}

// A first run that is never ready fails the start: the invoker says why and
// returns 1 only once the supervisor has stopped the service as SIGTERM
// stops it (-k and -g included), removed its pidfiles and ended.
TEST(Readiness, WaitFailsWhenTheFirstRunIsNotReady)
{
	const struct {
		const char *name;
		std::vector<std::string> options, actions;
		std::string message;
		bool trapped; // the command caught SIGTERM, and had SIGKILL after -k
	} cases[] = {
		{"exits first", {"-N"}, {"notify", "STATUS=failed", "exit", "3"},
		 "kestul: command exited with status 3 before it was ready\n", false},
		{"exits first, -r", {"-r", "--ready-fd", "4"}, {"write-fd", "4", "no newline", "exit", "0"},
		 "kestul: command exited with status 0 before it was ready\n", false},
		{"killed first", {"-N"}, {"kill-self", "9"},
		 "kestul: command killed by signal SIGKILL before it was ready\n", false},
		{"never ready", {"-N", "--ready-timeout", "1"}, {"notify", "READY=2", "pause"},
		 "kestul: command not ready within 1 s\n", false},
		{"descriptor closed without a newline", {"-r", "--ready-fd", "7", "--ready-timeout", "1"},
		 {"write-fd", "7", "almost", "close-fd", "7", "pause"}, "kestul: command not ready within 1 s\n",
		 false},
		{"ignores SIGTERM, -k", {"-N", "--ready-timeout", "1", "-k", "1"}, {"trap-term", "TERM", "pause"},
		 "kestul: command not ready within 1 s\n", true},
		{"a group, -g", {"-N", "--ready-timeout", "1", "-g"}, {"sleeper", "300", "sleepers", "pause"},
		 "kestul: command not ready within 1 s\n", false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Supervision s;
		std::vector<std::string> options = {"-w"};
		options.insert(options.end(), c.options.begin(), c.options.end());
		for (const auto &a : s.pidfile_args())
			options.push_back(a);
		std::vector<std::string> actions = {"report", s.runs_file()};
		for (const auto &a : c.actions)
			actions.push_back(a == "TERM" ? s / "term" : a == "sleepers" ? s / "sleepers" : a);
		s.start(options, actions);
		EXPECT_EQ(s.invoker_status(), 1) << s.diagnostics();
		EXPECT_EQ(kt::read_file(s / "stderr"), c.message + NOT_STARTED);
		auto runs = s.runs();
		ASSERT_EQ(runs.size(), 1u) << "a restart followed\n" << s.diagnostics();
		// Nothing of the start runs once the invoker has returned.
		EXPECT_FALSE(kt::process_alive(runs[0].pid));
		pid_t sleeper = std::atoi(kt::read_file(s / "sleepers").c_str());
		if (sleeper > 0) {
			EXPECT_FALSE(kt::process_alive(sleeper));
		}
		EXPECT_FALSE(kt::file_exists(s.child_pidfile()));
		EXPECT_FALSE(kt::file_exists(s.supervisor_pidfile()));
		EXPECT_EQ(kt::read_file(s / "term").starts_with("TERM"), c.trapped);
		EXPECT_TRUE(s.ordinary_end().has_value());
		EXPECT_TRUE(s.wait_all_ended()) << s.diagnostics();
	}
}

// EXTEND_TIMEOUT_USEC gives the run more time from the moment it is sent,
// and never less than the ready timeout.
TEST(Readiness, ExtendTimeoutGivesTheRunMoreTime)
{
	{
		SCOPED_TRACE("extended past the moment it is ready");
		Supervision s;
		s.start({"-w", "-N", "--ready-timeout", "1", "-P", s.supervisor_pidfile()},
		        {"notify", "EXTEND_TIMEOUT_USEC=30000000", "sleep", "2", "report", s.runs_file(), "notify",
		         "READY=1", "pause"});
		double returned = invoker_time(s);
		ASSERT_EQ(s.runs().size(), 1u) << s.diagnostics();
		EXPECT_GE(returned, s.runs()[0].t);
		stop_supervisor(s);
	}
	{
		SCOPED_TRACE("extended, then not ready");
		Supervision s;
		s.start({"-w", "-N", "--ready-timeout", "1"},
		        {"report", s.runs_file(), "notify", "EXTEND_TIMEOUT_USEC=2000000", "notify",
		         "EXTEND_TIMEOUT_USEC=1", "pause"});
		EXPECT_EQ(s.invoker_status(), 1) << s.diagnostics();
		std::string said = kt::read_file(s / "stderr");
		EXPECT_TRUE(said.starts_with("kestul: command not ready within ")) << said;
		auto end = s.ordinary_end();
		ASSERT_TRUE(end.has_value());
		ASSERT_EQ(s.runs().size(), 1u);
		EXPECT_GE(end->t, s.runs()[0].t + 2) << "the extension was not kept";
	}
}

// With -E each run's readiness and messages are event lines, and the
// status file says whether the current run is ready and what it said last.
TEST(Readiness, EventLinesAndTheStatusFileTellEachRun)
{
	Supervision s;
	std::string job = s / "job";
	kt::write_file(job, "#!/bin/sh\n"
	                    "n=$(cat count 2>/dev/null || echo 0); n=$((n + 1)); echo $n >count\n"
	                    "case $n in\n"
	                    "1) exec \"$0.probe\" notify \"$(printf 'STATUS=loading\\033[2J')\" \\\n"
	                    "     notify \"$(printf 'READY=1\\nSTATUS=serving')\" \\\n"
	                    "     notify \"$(printf 'STOPPING=1\\nERRNO=2')\" exit 0 ;;\n"
	                    "*) exec \"$0.probe\" notify READY=1 notify STATUS=again notify STATUS=again \\\n"
	                    "     touch told pause ;;\n"
	                    "esac\n");
	ASSERT_EQ(chmod(job.c_str(), 0755), 0);
	ASSERT_EQ(symlink(kt::test_program("probe").c_str(), (job + ".probe").c_str()), 0);
	s.start_command({"-E", "-N", "-r", "-o", s / "out", "--status-file", s / "status", "-P",
	                 s.supervisor_pidfile()},
	                {job});
	EXPECT_EQ(s.invoker_status(), 0) << s.diagnostics();
	ASSERT_TRUE(kt::wait_until([&] {
		return kt::file_exists(s / "told") && kt::read_file(s / "status").find("status=again\n") != std::string::npos;
	})) << s.diagnostics() << kt::read_file(s / "out");
	pid_t sup = kt::read_pid_file(s.supervisor_pidfile());
	std::vector<std::string> told;
	std::string prefix = "kestul[" + std::to_string(sup) + "]: child ";
	std::string out = kt::read_file(s / "out");
	for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) {
		std::string line = out.substr(at, nl - at);
		if (!line.starts_with(prefix))
			continue;
		// "child 123 ready after 0.01 s" -> "ready after T s"
		line = line.substr(line.find(' ', prefix.size()) + 1);
		line = std::regex_replace(line, std::regex(R"(after \d+\.\d\d s$)"), "after T s");
		if (!line.starts_with("exited") && !line.starts_with("started"))
			told.push_back(line);
	}
	// Within one message the status comes first: the status file that says
	// ready=yes has the text sent with READY=1.
	EXPECT_EQ(told, (std::vector<std::string>{"status: loading?[2J", "status: serving", "ready after T s",
	                                          "is stopping", "reports error 2 (ENOENT)", "ready after T s",
	                                          "status: again"}))
	    << out;
	std::string status = kt::read_file(s / "status");
	EXPECT_NE(status.find("\nsupervisor=" + std::to_string(sup) + "\nready=yes\nstatus=again\n"),
	          std::string::npos)
	    << status;
	stop_supervisor(s);
}

// Every run is watched again: a later run that is not ready in time, or a
// first one when no invoker waits, gets a warning and is left running.
TEST(Readiness, LaterRunsAreWatchedAgainAndLeftRunning)
{
	Supervision s;
	// Runs 1 and 2 are ready, and 2 lives past its timeout; run 3 is not.
	std::string job = s / "job";
	kt::write_file(job, "#!/bin/sh\n"
	                    "n=$(cat count 2>/dev/null || echo 0); n=$((n + 1)); echo $n >count\n"
	                    "case $n in\n"
	                    "1) exec \"$0.probe\" env NOTIFY_SOCKET names report runs notify READY=1 exit 0 ;;\n"
	                    "2) exec \"$0.probe\" env NOTIFY_SOCKET names report runs notify READY=1 sleep 3 exit 0 ;;\n"
	                    "*) exec \"$0.probe\" env NOTIFY_SOCKET names report runs pause ;;\n"
	                    "esac\n");
	ASSERT_EQ(chmod(job.c_str(), 0755), 0);
	ASSERT_EQ(symlink(kt::test_program("probe").c_str(), (job + ".probe").c_str()), 0);
	s.start_command({"-w", "-N", "--ready-timeout", "2", "-r", "-P", s.supervisor_pidfile()}, {job});
	EXPECT_EQ(s.invoker_status(), 0) << s.diagnostics();
	const std::string warning = "kestul: command not ready within 2 s\n";
	ASSERT_TRUE(kt::wait_until([&] { return kt::read_file(s / "stderr") == warning; }, 30))
	    << s.diagnostics();
	auto runs = s.runs();
	ASSERT_EQ(runs.size(), 3u) << s.diagnostics();
	EXPECT_TRUE(kt::process_alive(runs[2].pid));
	// One socket a run, each gone with its run.
	std::string names = kt::read_file(s / "names");
	std::vector<std::string> each;
	for (size_t at = 0, nl; (nl = names.find('\n', at)) != std::string::npos; at = nl + 1)
		each.push_back(names.substr(at, nl - at));
	ASSERT_EQ(each.size(), 3u) << names;
	EXPECT_NE(each[0], each[1]);
	EXPECT_NE(each[1], each[2]);
	EXPECT_FALSE(abstract_name_bound(each[0]));
	EXPECT_FALSE(abstract_name_bound(each[1]));
	EXPECT_TRUE(abstract_name_bound(each[2]));
	stop_supervisor(s);
	EXPECT_FALSE(abstract_name_bound(each[2]));
	EXPECT_EQ(kt::read_file(s / "stderr"), warning);
}

TEST(Readiness, WithoutWaitTheFirstRunIsWatchedAndLeftRunning)
{
	Supervision s;
	s.start({"-N", "--ready-timeout", "1", "-P", s.supervisor_pidfile()}, {"report", s.runs_file(), "pause"});
	EXPECT_EQ(s.invoker_status(), 0) << s.diagnostics();
	const std::string warning = "kestul: command not ready within 1 s\n";
	ASSERT_TRUE(kt::wait_until([&] { return kt::read_file(s / "stderr") == warning; }, 30))
	    << s.diagnostics();
	ASSERT_EQ(s.runs().size(), 1u);
	EXPECT_TRUE(kt::process_alive(s.runs()[0].pid));
	stop_supervisor(s);
}

// Datagrams no service sends are dropped whole, the descriptors they pass
// closed at once (a barrier is let go), and the supervisor goes on.
TEST(Readiness, GarbageDatagramsAreIgnored)
{
	{
		SCOPED_TRACE("garbage, then the end");
		Supervision s;
		s.start({"-w", "-N"}, {"notify-garbage", "exit", "5"});
		EXPECT_EQ(s.invoker_status(), 1) << s.diagnostics();
		EXPECT_EQ(kt::read_file(s / "stderr"),
		    "kestul: command exited with status 5 before it was ready\n" + NOT_STARTED);
		s.ordinary_end();
	}
	{
		SCOPED_TRACE("garbage, a barrier, then ready");
		Supervision s;
		s.start({"-w", "-N", "-P", s.supervisor_pidfile()},
		        {"notify-garbage", "notify-barrier", "notify", "READY=1", "report", s.runs_file(), "pause"});
		EXPECT_EQ(s.invoker_status(), 0) << s.diagnostics();
		ASSERT_TRUE(s.wait_runs(1)) << s.diagnostics();
		EXPECT_EQ(kt::read_file(s / "stdout"), "barrier ok\n");
		// The output pipe is all the supervisor holds of pipes: none of
		// those passed to it stayed open.
		EXPECT_EQ(pipes_open(s.supervisor()), 1);
		stop_supervisor(s);
	}
}

// Sends text to the abstract name at_name from a child process that has
// become uid; true once it was sent.
bool
send_as(uid_t uid, const std::string &at_name, const std::string &text)
{
	auto r = kt::run_in_child([&]() -> std::string {
		if (uid != 0 && (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0))
			return "cannot become " + std::to_string(uid);
		int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
		struct sockaddr_un addr = {};
		addr.sun_family = AF_UNIX;
		std::memcpy(addr.sun_path + 1, at_name.data() + 1, at_name.size() - 1);
		socklen_t len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + at_name.size());
		if (sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr *>(&addr), len) < 0)
			return std::string("sendto: ") + std::strerror(errno);
		return "";
	});
	EXPECT_EQ(r.report, "");
	return r.ok() && r.report.empty();
}

const kt::FakeUsers READY_USERS = {
	"ktuser:x:64123:64123::/nonexistent:/bin/sh\n"
	"ktother:x:64124:64124::/nonexistent:/bin/sh\n"
	"ktdaemon:x:64125:64125::/nonexistent:/bin/sh\n",
	"ktuser:x:64123:\nktother:x:64124:\nktdaemon:x:64125:\n",
};

// Only the command's user, kestul's and root are heard: another user who
// finds the socket's name cannot mark the service ready.  The command's
// user is -u's, or the one a daemon drops its privileges to.  What a sender
// sent before the command ended counts, so each row is decided by its
// sender alone.
TEST(Readiness, OnlyTheCommandsUserAndRootAreHeard)
{
	if (!kt::is_root())
		GTEST_SKIP() << "needs root: sends as other users to a command run with -u among fake users";
	const struct {
		const char *name;
		std::vector<std::string> options, become;
		uid_t sender;
		bool heard;
	} cases[] = {
		{"another user", {"-u", "ktuser"}, {}, 64124, false},
		{"-u's user", {"-u", "ktuser"}, {}, 64123, true},
		{"root", {"-u", "ktuser"}, {}, 0, true},
		{"the user a daemon became", {}, {"become-uid", "64125"}, 64125, true},
		{"another user than the daemon's", {}, {"become-uid", "64125"}, 64123, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		kt::TempDir dir;
		std::string shared = dir / "shared";
		ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
		ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
		ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
		std::vector<std::string> argv = {kt::kestul_binary(), "-w", "-N"};
		argv.insert(argv.end(), c.options.begin(), c.options.end());
		argv.insert(argv.end(), {"--", kt::test_program("probe")});
		argv.insert(argv.end(), c.become.begin(), c.become.end());
		argv.insert(argv.end(), {"env", "NOTIFY_SOCKET", shared + "/env", "wait-file", shared + "/go", "exit", "7"});
		kt::RunResult r;
		std::vector<int> ended;
		std::thread invoker([&] { r = kt::run_in_fake_users(READY_USERS, argv, {}, &ended); });
		std::string name;
		bool named = kt::wait_until([&] {
			name = kt::read_file(shared + "/env");
			return name.ends_with("\n");
		});
		if (named) {
			name.pop_back();
			EXPECT_TRUE(name.starts_with("@")) << name;
			send_as(c.sender, name, "READY=1");
		}
		kt::write_file(shared + "/go", "");
		invoker.join();
		ASSERT_TRUE(named);
		if (c.heard) {
			EXPECT_EQ(r.exit_code(), 0) << r.err;
			EXPECT_EQ(r.err, "");
		} else {
			EXPECT_EQ(r.exit_code(), 1);
			EXPECT_EQ(r.err, "kestul: command exited with status 7 before it was ready\n" + NOT_STARTED);
		}
		// The supervisor, which has collected its command.
		ASSERT_EQ(ended.size(), 1u);
		EXPECT_EQ(kt::describe_status(ended[0]), "exit 1");
	}
}

// A real daemon that speaks the protocol: rsyslogd, with a configuration of
// the test's own that reads from no socket and writes one file.
TEST(Readiness, ARealDaemonBecomesReady)
{
	std::string rsyslogd = kt::find_program("rsyslogd");
	if (rsyslogd.empty())
		GTEST_SKIP() << "rsyslogd is not installed (Debian package rsyslog)";
	Supervision s;
	kt::write_file(s / "rsyslog.conf", "global(workDirectory=\"" + (s / "") + "\")\n"
	                                   "module(load=\"builtin:omfile\")\n"
	                                   "*.* action(type=\"omfile\" file=\"" + (s / "log") + "\")\n");
	s.start_command({"-w", "-N", "--ready-timeout", "30", "-P", s.supervisor_pidfile()},
	                {rsyslogd, "-n", "-iNONE", "-f", s / "rsyslog.conf"});
	EXPECT_EQ(s.invoker_status(), 0) << s.diagnostics();
	stop_supervisor(s);
	EXPECT_TRUE(s.wait_all_ended()) << s.diagnostics();
}

} // namespace
