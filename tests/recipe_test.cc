// The service recipe in examples/, run for real: the init script starts a
// line-numbering service under kestul, the log is rotated while it writes,
// and the script stops it again.  No line may be lost or written twice, and
// nothing may be left running.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/e2e.h"
#include "support/procfs.h"
#include "support/supervision.h"
#include "support/tools.h"

namespace {

std::string
replace_all(std::string text, const std::string &from, const std::string &to)
{
	for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
		text.replace(at, from.size(), to);
	return text;
}

size_t
count_lines(const std::string &path)
{
	std::string text = kt::read_file(path);
	return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The service's own lines in its log, without kestul's event lines.
size_t
service_lines(const std::string &path)
{
	std::istringstream in(kt::read_file(path));
	size_t n = 0;
	for (std::string line; std::getline(in, line);)
		n += line.starts_with("kestul[") ? 0 : 1;
	return n;
}

class Recipe : public testing::Test {
protected:
	void SetUp() override
	{
		// The script installed as an administrator would, under the
		// service's name, and reached also through an rc link; it finds
		// its settings in the defaults file of that name, in a defaults
		// directory of ours.
		for (const char *sub : {"init.d", "rc2.d", "default", "run"})
			ASSERT_EQ(mkdir((dir_ / sub).c_str(), 0755), 0);
		kt::write_file(init_script(), kt::read_file(kt::source_file("examples/kestul-service.init")));
		ASSERT_EQ(chmod(init_script().c_str(), 0755), 0);
		ASSERT_EQ(symlink("../init.d/ktsvc", (dir_ / "rc2.d/S20ktsvc").c_str()), 0);
		write_defaults(kt::test_program("numbered_lines") + " 0.005", 20);
		// Plain message lines, whatever the host has in /lib/lsb.
		opts_.env = {"DEFAULTS_DIR=" + (dir_ / "default"), "INIT_FUNCTIONS=" + (dir_ / "no-lsb")};
	}

	// The defaults file; extra lines come last and so win.
	void write_defaults(const std::string &command, int stop_timeout, const std::string &extra = "")
	{
		kt::write_file(dir_ / "default/ktsvc",
		               "COMMAND='" + command + "'\n"
		               "PIDDIR='" + (dir_ / "run") + "'\n"
		               "LOGFILE='" + log() + "'\n"
		               "KESTUL='" + kt::kestul_binary() + "'\n"
		               "STOP_TIMEOUT=" + std::to_string(stop_timeout) + "\n" + extra);
	}

	void TearDown() override
	{
		// Whatever a failed run left behind.
		for (const char *name : {"run/ktsvc.pid", "run/ktsvc.child.pid"})
			kt::kill_and_wait(kt::read_pid_file(dir_ / name));
	}

	std::string init_script() const { return dir_ / "init.d/ktsvc"; }

	kt::RunResult script(const std::string &action)
	{
		return kt::run({"/bin/sh", init_script(), action}, opts_);
	}

	std::string pidfile() const { return dir_ / "run/ktsvc.pid"; }
	std::string log() const { return dir_ / "ktsvc.log"; }

	// Moves the log away and has the supervisor reopen it: through
	// logrotate with the shipped configuration where logrotate is
	// installed, by hand otherwise.
	void rotate()
	{
		std::string logrotate = kt::find_program("logrotate");
		if (logrotate.empty()) {
			ASSERT_EQ(std::rename(log().c_str(), (log() + ".1").c_str()), 0);
			auto r = script("rotate");
			ASSERT_EQ(r.exit_code(), 0) << r.out << r.err;
			return;
		}
		auto r = logrotate_now(logrotate);
		ASSERT_EQ(r.exit_code(), 0) << r.out << r.err;
		ASSERT_TRUE(kt::file_exists(log() + ".1")) << "logrotate did not rotate\n" << r.out << r.err;
	}

	// A forced rotation with the shipped configuration, aimed at our log
	// and our script.
	kt::RunResult logrotate_now(const std::string &logrotate)
	{
		std::string conf = kt::read_file(kt::source_file("examples/kestul-service.logrotate"));
		conf = replace_all(conf, "/var/log/myservice.log", log());
		conf = replace_all(conf, "/etc/init.d/myservice", "/bin/sh " + init_script());
		kt::write_file(dir_ / "logrotate.conf", conf);
		return kt::run({logrotate, "-f", "-s", dir_ / "logrotate.state", dir_ / "logrotate.conf"},
		               opts_);
	}

	kt::TempDir dir_;
	kt::RunOptions opts_;
};

TEST_F(Recipe, StartRotateStopLosesNoLineAndLeavesNothingRunning)
{
	auto r = script("start");
	ASSERT_EQ(r.exit_code(), 0) << r.out << r.err;
	pid_t supervisor = kt::read_pid_file(pidfile());
	pid_t child = kt::read_pid_file(dir_ / "run/ktsvc.child.pid");
	ASSERT_TRUE(kt::wait_until([&] {
		return (child = kt::read_pid_file(dir_ / "run/ktsvc.child.pid")) > 0;
	}));
	EXPECT_TRUE(kt::process_alive(supervisor));
	EXPECT_TRUE(kt::process_alive(child));

	r = script("status");
	EXPECT_EQ(r.exit_code(), 0);
	EXPECT_NE(r.out.find("ktsvc is running"), std::string::npos) << r.out;
	// A second start finds it running and starts nothing.
	r = script("start");
	EXPECT_EQ(r.exit_code(), 0);
	EXPECT_NE(r.out.find("already running"), std::string::npos) << r.out;

	ASSERT_TRUE(kt::wait_until([&] { return service_lines(log()) >= 20; }));
	rotate();
	ASSERT_TRUE(kt::wait_until([&] { return service_lines(log()) >= 20; }))
	    << "nothing reached the new log";

	r = script("stop");
	EXPECT_EQ(r.exit_code(), 0) << r.out << r.err;
	EXPECT_FALSE(kt::file_exists(pidfile()));
	EXPECT_FALSE(kt::file_exists(dir_ / "run/ktsvc.child.pid"));
	// The pidfile goes just before the supervisor's exit.
	EXPECT_TRUE(kt::wait_until([&] { return !kt::process_alive(supervisor); }));
	EXPECT_TRUE(kt::wait_until([&] { return !kt::process_alive(child); }));
	r = script("status");
	EXPECT_EQ(r.exit_code(), 3) << r.out;

	// The service numbered its lines from 0; the old file and the new one
	// together hold every number once, in order, each on a whole line,
	// beside kestul's own lines of its start, the reopen and its stop.
	std::string old_part = kt::read_file(log() + ".1");
	std::string new_part = kt::read_file(log());
	ASSERT_FALSE(old_part.empty());
	ASSERT_FALSE(new_part.empty());
	EXPECT_EQ(new_part.back(), '\n');
	const std::string own = "kestul[" + std::to_string(supervisor) + "]: ";
	EXPECT_TRUE(old_part.starts_with(own + "started child ")) << old_part.substr(0, 80);
	// After whatever of a batch was on its way when the signal came.
	EXPECT_TRUE(new_part.starts_with(own + "reopened " + log() + "\n") ||
	    new_part.find("\n" + own + "reopened " + log() + "\n") != std::string::npos)
	    << new_part.substr(0, 200);
	std::istringstream lines(old_part + new_part);
	int expected = 0;
	for (std::string line; std::getline(lines, line);) {
		if (line.starts_with(own))
			continue;
		ASSERT_EQ(line, "line " + std::to_string(expected++))
		    << "old file ends with: " << old_part.substr(old_part.size() > 40 ? old_part.size() - 40 : 0);
	}
	EXPECT_GT(expected, 40);
}

TEST_F(Recipe, ReloadAndStopOfAStoppedServiceSayItIsNotRunning)
{
	auto r = script("status");
	EXPECT_EQ(r.exit_code(), 3);
	EXPECT_EQ(r.out, "ktsvc is not running\n");
	r = script("reload");
	EXPECT_EQ(r.exit_code(), 7);
	r = script("stop");
	EXPECT_EQ(r.exit_code(), 0);
	EXPECT_NE(r.out.find("not running"), std::string::npos) << r.out;
	r = script("bogus");
	EXPECT_EQ(r.exit_code(), 2);
	EXPECT_NE(r.err.find("usage:"), std::string::npos);
}

// start waits until the service has been executed (-w): one that cannot
// be says so with a failing status and leaves nothing running.  stop gives
// a service STOP_TIMEOUT seconds after its SIGTERM, then it is killed (-k),
// rather than waiting for it forever.
TEST_F(Recipe, StartOfAServiceThatCannotRunFailsAndStopKillsOneIgnoringSigterm)
{
	write_defaults("/nonexistent/ktsvc --foreground", 20);
	auto r = script("start");
	EXPECT_EQ(r.exit_code(), 1) << r.out << r.err;
	EXPECT_NE(r.err.find("kestul: /nonexistent/ktsvc: No such file or directory"), std::string::npos)
	    << r.err;
	EXPECT_FALSE(kt::file_exists(pidfile()));
	EXPECT_FALSE(kt::file_exists(dir_ / "run/ktsvc.child.pid"));
	r = script("status");
	EXPECT_EQ(r.exit_code(), 3) << r.out;

	const std::string terms = dir_ / "terms", ready = dir_ / "ready";
	write_defaults(kt::test_program("probe") + " trap-term " + terms + " touch " + ready + " pause", 1);
	r = script("start");
	ASSERT_EQ(r.exit_code(), 0) << r.out << r.err;
	// Both pidfiles are there as soon as start returns.
	pid_t supervisor = kt::read_pid_file(pidfile());
	pid_t child = kt::read_pid_file(dir_ / "run/ktsvc.child.pid");
	ASSERT_GT(supervisor, 0);
	ASSERT_GT(child, 0);
	EXPECT_TRUE(kt::process_alive(child));
	ASSERT_TRUE(kt::wait_until([&] { return kt::file_exists(ready); })) << "SIGTERM never trapped";
	auto t0 = std::chrono::steady_clock::now();
	r = script("stop");
	double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
	EXPECT_EQ(r.exit_code(), 0) << r.out << r.err;
	std::printf("stop of a service that ignores SIGTERM, STOP_TIMEOUT=1: %.2f s\n", took);
	EXPECT_GE(took, 0.9);
	EXPECT_EQ(kt::read_file(terms), "TERM\n") << "the service saw no SIGTERM before the kill";
	EXPECT_TRUE(kt::wait_until([&] { return !kt::process_alive(child); }));
	// The pidfile goes just before the supervisor's exit.
	EXPECT_TRUE(kt::wait_until([&] { return !kt::process_alive(supervisor); }));
	EXPECT_FALSE(kt::file_exists(pidfile()));
}

// status tells what the status file says: the service's pid, since when,
// its runs and how the last one ended, also while it waits to restart; the
// log tells the same in kestul's own lines.
TEST_F(Recipe, StatusTellsTheStateRunsAndLastExitFromTheStatusFile)
{
	const std::string go = dir_ / "go", runs = dir_ / "runs";
	write_defaults(kt::test_program("probe") + " report " + runs + " wait-file " + go + " exit 3", 20);
	kt::write_file(dir_ / "default/ktsvc", kt::read_file(dir_ / "default/ktsvc") + "KESTUL_OPTS='-R 30'\n");
	auto r = script("start");
	ASSERT_EQ(r.exit_code(), 0) << r.out << r.err;
	pid_t supervisor = kt::read_pid_file(pidfile());
	pid_t child = kt::wait_for_pid(dir_ / "run/ktsvc.child.pid");
	ASSERT_GT(child, 0);
	const std::string since = R"(since \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)";

	r = script("status");
	EXPECT_EQ(r.exit_code(), 0);
	EXPECT_TRUE(std::regex_match(r.out, std::regex("ktsvc is running \\(pid " + std::to_string(child) + ", " +
	    since + ", 1 run\\)\n"))) << r.out;

	kt::write_file(go, "");
	ASSERT_TRUE(kt::wait_until([&] { return script("status").out.find("waiting") != std::string::npos; }));
	r = script("status");
	EXPECT_EQ(r.exit_code(), 0);
	EXPECT_TRUE(std::regex_match(r.out, std::regex("ktsvc is waiting to restart \\(" + since +
	    ", 1 run, last exit status 3\\)\n"))) << r.out;

	r = script("stop");
	EXPECT_EQ(r.exit_code(), 0) << r.out << r.err;
	EXPECT_TRUE(kt::wait_until([&] { return !kt::process_alive(supervisor); }));
	r = script("status");
	EXPECT_EQ(r.exit_code(), 3) << r.out;
	std::string own = "kestul\\[" + std::to_string(supervisor) + "\\]: ";
	EXPECT_TRUE(std::regex_match(kt::read_file(log()),
	    std::regex(own + "started child " + std::to_string(child) + " \\(run 1\\)\n" + own + "child " +
	        std::to_string(child) + " exited with status 3 after \\d+\\.\\d\\d s\n" + own +
	        "restarting in 30 s\n")))
	    << kt::read_file(log());
	EXPECT_EQ(kt::read_file(dir_ / "run/ktsvc.status").rfind("state=stopped\n", 0), 0u);
}

// With READY=notify or fd:N, start returns once the service says it is
// ready, not at its exec; one that is not ready in time fails the start and
// is stopped.  A READY the script does not know is refused before anything
// starts.
TEST_F(Recipe, StartWithReadyReturnsOnceTheServiceIsReady)
{
	const std::string announced = dir_ / "announced";
	const struct {
		const char *ready;
		std::string announce;
	} cases[] = {
		{"notify", "notify READY=1"},
		// COMMAND is shell words: the backslash stays in double quotes.
		{"fd:5", "write-fd 5 \"ok\\n\""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.ready);
		write_defaults(kt::test_program("probe") + " sleep 0.5 touch " + announced + " " + c.announce +
		                   " pause",
		               20);
		kt::write_file(dir_ / "default/ktsvc", kt::read_file(dir_ / "default/ktsvc") +
		                                           "READY=" + c.ready + "\n");
		auto r = script("start");
		ASSERT_EQ(r.exit_code(), 0) << r.out << r.err;
		EXPECT_TRUE(kt::file_exists(announced)) << "start returned before the service was ready";
		r = script("stop");
		EXPECT_EQ(r.exit_code(), 0) << r.out << r.err;
		std::remove(announced.c_str());
	}

	write_defaults(kt::test_program("probe") + " pause", 20);
	kt::write_file(dir_ / "default/ktsvc", kt::read_file(dir_ / "default/ktsvc") +
	                                           "READY=notify\nKESTUL_OPTS='--ready-timeout 1'\n");
	auto r = script("start");
	EXPECT_EQ(r.exit_code(), 1) << r.out << r.err;
	EXPECT_EQ(r.err, "kestul: command not ready within 1 s\nkestul: the command was not started\n");
	EXPECT_FALSE(kt::file_exists(pidfile()));
	r = script("status");
	EXPECT_EQ(r.exit_code(), 3) << r.out;

	for (const char *bad : {"ready", "fd:", "fd:3x", "fd:3 -r"}) {
		SCOPED_TRACE(bad);
		write_defaults(kt::test_program("probe") + " pause", 20);
		kt::write_file(dir_ / "default/ktsvc", kt::read_file(dir_ / "default/ktsvc") + "READY='" + bad + "'\n");
		r = script("start");
		EXPECT_EQ(r.exit_code(), 2);
		EXPECT_EQ(r.err, init_script() + ": READY=" + bad + ": not exec, notify or fd:N\n");
		EXPECT_FALSE(kt::file_exists(pidfile()));
	}
}

// A maintainer script run by debconf has a pipe on descriptor 3 that
// debconf reads to its end; the start inside it must not hand that pipe to
// the service, or dpkg waits until the service ends.
TEST_F(Recipe, StartUnderACallerReadingAPipeOnDescriptorThreeReturns)
{
	kt::RunOptions opts = opts_;
	opts.timeout_seconds = 25;
	auto t0 = std::chrono::steady_clock::now();
	auto r = kt::run({"/bin/sh", "-c", "exec 3>&1 >/dev/null 2>\"$0.err\"; exec /bin/sh \"$0\" start",
	                  init_script()},
	                 opts);
	double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
	EXPECT_EQ(r.exit_code(), 0) << kt::read_file(init_script() + ".err");
	EXPECT_LT(took, 20) << "the caller waited for the service";
	EXPECT_GT(kt::read_pid_file(pidfile()), 0);
	r = script("stop");
	EXPECT_EQ(r.exit_code(), 0) << r.out << r.err;
}

// Installed as /etc/init.d/NAME, the script is NAME and reads
// /etc/default/NAME, also when rc starts it through its S20NAME link, and
// it finds a pidfile that a killed supervisor left behind where the
// defaults file put it.
TEST_F(Recipe, NameAndDefaultsFileComeFromTheScriptsOwnName)
{
	kt::write_file(pidfile(), "999999\n"); // no such process
	for (const char *invoked : {"init.d/ktsvc", "rc2.d/S20ktsvc"}) {
		SCOPED_TRACE(invoked);
		auto r = kt::run({"/bin/sh", dir_ / invoked, "status"}, opts_);
		EXPECT_EQ(r.exit_code(), 1);
		EXPECT_EQ(r.out, "ktsvc is not running, but " + pidfile() + " exists\n");
	}
}

// status asks whether the supervisor still holds its pidfile's lock; the
// question must not create the file that a stopping supervisor has just
// removed, or status reports a dead service that was stopped cleanly and
// the next check finds an empty root-owned pidfile.  The window is small:
// statuses run back to back for the whole of each stop, round after round.
TEST_F(Recipe, StatusRacingStopNeverLeavesAPidfileBehind)
{
	constexpr int ROUNDS = 40;
	int left_behind = 0;
	for (int round = 0; round < ROUNDS; round++) {
		auto r = script("start");
		ASSERT_EQ(r.exit_code(), 0) << "round " << round << ": " << r.out << r.err;
		std::string stopped = dir_ / "stopped", asked = dir_ / "asked";
		pid_t statuses = fork();
		ASSERT_NE(statuses, -1);
		if (statuses == 0) {
			kt::reset_signal_state();
			for (const auto &e : opts_.env)
				putenv(strdup(e.c_str()));
			kt::exec_or_exit({"/bin/sh", "-c",
			                  "while [ ! -e \"$1\" ]; do /bin/sh \"$2\" status >/dev/null; echo >>\"$3\"; done",
			                  "sh", stopped, init_script(), asked});
		}
		// Once the statuses are under way.
		EXPECT_TRUE(kt::wait_until([&] { return count_lines(asked) >= 2; }));
		r = script("stop");
		kt::write_file(stopped, "");
		int status;
		ASSERT_EQ(waitpid(statuses, &status, 0), statuses);
		ASSERT_EQ(std::remove(stopped.c_str()), 0);
		std::remove(asked.c_str());
		ASSERT_EQ(r.exit_code(), 0) << "round " << round << ": " << r.out << r.err;
		if (kt::file_exists(pidfile())) {
			left_behind++;
			std::remove(pidfile().c_str());
		}
	}
	EXPECT_EQ(left_behind, 0) << left_behind << " of " << ROUNDS << " rounds left " << pidfile();
	auto r = script("status");
	EXPECT_EQ(r.exit_code(), 3) << r.out;
}

// logrotate's daily run rotates the logs of stopped services too: the
// postrotate step must then succeed and say nothing, or every stopped
// service is reported as an error each day.
TEST_F(Recipe, RotationOfAStoppedServicesLogSucceedsQuietly)
{
	auto r = script("rotate");
	EXPECT_EQ(r.exit_code(), 0);
	EXPECT_EQ(r.out + r.err, "");
	// A pidfile that a killed supervisor left is no running service either,
	// and the process its pid has gone to since must get no SIGHUP.
	pid_t other = fork();
	ASSERT_NE(other, -1);
	if (other == 0) {
		kt::reset_signal_state();
		kt::exec_or_exit({"sleep", "30"});
	}
	kt::write_file(pidfile(), std::to_string(other) + "\n");
	r = script("rotate");
	EXPECT_EQ(r.exit_code(), 0);
	EXPECT_EQ(r.out + r.err, "");
	EXPECT_TRUE(kt::process_alive(other)) << "SIGHUP went to a process that is no supervisor";
	kt::kill_and_wait(other);
	waitpid(other, nullptr, 0);
	std::remove(pidfile().c_str());

	std::string logrotate = kt::find_program("logrotate");
	if (logrotate.empty())
		GTEST_SKIP() << "logrotate is not installed (Debian package logrotate): the script's "
		                "rotate was checked, the shipped configuration was not";
	kt::write_file(log(), "line 0\n");
	r = logrotate_now(logrotate);
	EXPECT_EQ(r.exit_code(), 0);
	EXPECT_EQ(r.out + r.err, "");
	EXPECT_EQ(kt::read_file(log() + ".1"), "line 0\n");
}

// Only root can read kestul's pidfiles (mode 0600): anyone else asking
// for the status goes by the status file, which everyone may read, and
// without it is told that the status cannot be known, not that a running
// service is dead.
TEST_F(Recipe, StatusForAUserWhoCannotReadThePidfilesComesFromTheStatusFile)
{
	if (!kt::is_root())
		GTEST_SKIP() << "needs root: asks for the status of root's service as another user";
	if (kt::find_program("setpriv").empty())
		GTEST_SKIP() << "setpriv is not installed (Debian package util-linux)";
	ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
	auto status_as_nobody = [&] {
		return kt::run({"setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups", "/bin/sh",
		                init_script(), "status"},
		               opts_);
	};
	auto r = status_as_nobody();
	EXPECT_EQ(r.exit_code(), 3) << "a stopped service is seen as one\n" << r.out << r.err;
	EXPECT_EQ(r.out, "ktsvc is not running\n");

	r = script("start");
	ASSERT_EQ(r.exit_code(), 0) << r.out << r.err;
	pid_t child = kt::wait_for_pid(dir_ / "run/ktsvc.child.pid");
	r = status_as_nobody();
	EXPECT_EQ(r.exit_code(), 0) << r.out << r.err;
	EXPECT_TRUE(r.out.starts_with("ktsvc is running (pid " + std::to_string(child) + ", since ")) << r.out;
	EXPECT_EQ(r.err, "");
	r = script("status");
	EXPECT_EQ(r.exit_code(), 0) << "root still sees it: " << r.out << r.err;

	ASSERT_EQ(unlink((dir_ / "run/ktsvc.status").c_str()), 0);
	r = status_as_nobody();
	EXPECT_EQ(r.exit_code(), 4) << r.out << r.err;
	EXPECT_EQ(r.out, "ktsvc status is unknown: " + pidfile() + " cannot be read\n");
}

// Two starts at once: the one that finds the other's pidfiles locked says
// what a start of a running service says, and succeeds.
TEST_F(Recipe, StartThatLosesTheRaceForThePidfilesSaysAlreadyRunning)
{
	// The moment the race is lost in: another start holds the supervisor
	// pidfile's lock and has not yet written its pid.
	int held = open(pidfile().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
	ASSERT_GE(held, 0);
	ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
	auto r = script("start");
	EXPECT_EQ(r.exit_code(), 0) << r.out << r.err;
	EXPECT_EQ(r.out, "Starting service: ktsvc.\nktsvc is already running\n");
	EXPECT_EQ(r.err, "") << "kestul's own refusal is not repeated";
	EXPECT_FALSE(kt::file_exists(dir_ / "run/ktsvc.child.pid")) << "nothing started";
	close(held);
	ASSERT_EQ(std::remove(pidfile().c_str()), 0);

	// And for real: several at once, every one content, one service.
	const std::string runs = dir_ / "runs";
	write_defaults(kt::test_program("probe") + " report " + runs + " pause", 20);
	constexpr int STARTS = 6;
	std::vector<pid_t> starts;
	std::vector<std::string> outs;
	for (int i = 0; i < STARTS; i++) {
		std::string out = dir_ / ("start." + std::to_string(i));
		outs.push_back(out);
		pid_t pid = fork();
		ASSERT_NE(pid, -1);
		if (pid == 0) {
			kt::reset_signal_state();
			for (const auto &e : opts_.env)
				putenv(strdup(e.c_str()));
			kt::exec_or_exit({"/bin/sh", "-c", "exec /bin/sh \"$0\" start >\"$1\" 2>&1 </dev/null",
			                  init_script(), out});
		}
		starts.push_back(pid);
	}
	for (int i = 0; i < STARTS; i++) {
		int status;
		ASSERT_EQ(waitpid(starts[i], &status, 0), starts[i]);
		EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
		    << "start " << i << ": " << kt::read_file(outs[i]);
	}
	pid_t supervisor = kt::read_pid_file(pidfile());
	ASSERT_GT(supervisor, 0);
	pid_t child = 0;
	ASSERT_TRUE(kt::wait_until([&] { return (child = kt::read_pid_file(dir_ / "run/ktsvc.child.pid")) > 0; }));
	EXPECT_EQ(kt::proc_parent(child), supervisor);
	auto started = kt::parse_runs(kt::read_file(runs));
	ASSERT_EQ(started.size(), 1u) << "services started: " << kt::read_file(runs);
	EXPECT_EQ(started[0].pid, child);
	r = script("stop");
	EXPECT_EQ(r.exit_code(), 0) << r.out << r.err;
}

// A log directory that is not there yet is made, as the pidfile directory
// is: root's, mode 0755, whatever the umask.
TEST_F(Recipe, StartMakesMissingPidAndLogDirectories)
{
	const std::string piddir = dir_ / "var/run/ktsvc", logdir = dir_ / "var/log/ktsvc";
	write_defaults(kt::test_program("numbered_lines") + " 0.005", 20,
	               "PIDDIR='" + piddir + "'\nLOGFILE='" + logdir + "/ktsvc.log'\n");
	kt::RunOptions opts = opts_;
	auto r = kt::run({"/bin/sh", "-c", "umask 077; exec /bin/sh \"$0\" start", init_script()}, opts);
	ASSERT_EQ(r.exit_code(), 0) << r.out << r.err;
	for (const std::string &d : {piddir, logdir, dir_ / "var/log"}) {
		SCOPED_TRACE(d);
		struct stat st;
		ASSERT_EQ(stat(d.c_str(), &st), 0);
		EXPECT_EQ(st.st_mode & 07777, 0755u);
		EXPECT_EQ(st.st_uid, geteuid());
	}
	EXPECT_TRUE(kt::wait_until([&] { return count_lines(logdir + "/ktsvc.log") > 0; }));
	r = script("stop");
	EXPECT_EQ(r.exit_code(), 0) << r.out << r.err;
	EXPECT_FALSE(kt::file_exists(piddir + "/ktsvc.pid"));
}

// start and stop say what they do: through the LSB functions where the
// system has them, in lines of the same form where it has not.
TEST_F(Recipe, StartAndStopSayWhatTheyDid)
{
	const std::string fake_lsb = dir_ / "init-functions";
	kt::write_file(fake_lsb,
	               "log_daemon_msg() { echo \"daemon_msg <$1> <$2>\"; }\n"
	               "log_end_msg() { echo \"end_msg <$1>\"; return \"$1\"; }\n"
	               "log_success_msg() { echo \"success_msg <$*>\"; }\n"
	               "log_warning_msg() { echo \"warning_msg <$*>\"; }\n"
	               "log_failure_msg() { echo \"failure_msg <$*>\"; }\n");
	struct Case {
		const char *name;
		std::string functions;
		std::string started, stopped, not_running, failed;
	} cases[] = {
		{"LSB functions", fake_lsb,
		 "daemon_msg <Starting service> <ktsvc>\nend_msg <0>\n",
		 "daemon_msg <Stopping service> <ktsvc>\nend_msg <0>\n",
		 "success_msg <ktsvc is not running>\n",
		 "daemon_msg <Starting service> <ktsvc>\nend_msg <1>\n"},
		{"plain lines", dir_ / "no-lsb",
		 "Starting service: ktsvc.\n", "Stopping service: ktsvc.\n", "ktsvc is not running\n",
		 "Starting service: ktsvc failed!\n"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		opts_.env = {"DEFAULTS_DIR=" + (dir_ / "default"), "INIT_FUNCTIONS=" + c.functions};
		write_defaults(kt::test_program("numbered_lines") + " 0.005", 20);
		auto r = script("start");
		EXPECT_EQ(r.exit_code(), 0) << r.err;
		EXPECT_EQ(r.out, c.started);
		r = script("stop");
		EXPECT_EQ(r.exit_code(), 0) << r.err;
		EXPECT_EQ(r.out, c.stopped);
		r = script("stop");
		EXPECT_EQ(r.out, c.not_running);
		write_defaults("/nonexistent/ktsvc", 20);
		r = script("start");
		EXPECT_EQ(r.exit_code(), 1);
		EXPECT_EQ(r.out, c.failed);
		EXPECT_EQ(r.err, "kestul: /nonexistent/ktsvc: No such file or directory\n"
		                 "kestul: the command was not started\n");
	}

	// The system's own functions, where it has them, work with the script.
	if (!kt::file_exists("/lib/lsb/init-functions"))
		GTEST_SKIP() << "/lib/lsb/init-functions is missing (Debian package lsb-base): the script "
		                "was checked with functions of the test's own and without";
	opts_.env = {"DEFAULTS_DIR=" + (dir_ / "default")};
	write_defaults(kt::test_program("numbered_lines") + " 0.005", 20);
	auto r = script("start");
	EXPECT_EQ(r.exit_code(), 0) << r.out << r.err;
	EXPECT_NE(r.out.find("ktsvc"), std::string::npos) << r.out;
	EXPECT_GT(kt::read_pid_file(pidfile()), 0);
	r = script("stop");
	EXPECT_EQ(r.exit_code(), 0) << r.out << r.err;
	EXPECT_NE(r.out.find("ktsvc"), std::string::npos) << r.out;
	EXPECT_FALSE(kt::file_exists(pidfile()));
}

// COMMAND and KESTUL_OPTS are shell words: a quoted argument keeps its
// blank, and no file name is expanded.
TEST_F(Recipe, CommandAndOptionsTakeShellQuoting)
{
	const std::string made = dir_ / "made";
	ASSERT_EQ(mkdir(made.c_str(), 0755), 0);
	kt::write_file(made + "/x-existing", "");
	write_defaults(kt::test_program("probe") + " touch \"" + made + "/two words\" touch " + made +
	                   "/x* pause",
	               20, "KESTUL_OPTS='-t \"my service\"'\n");
	auto r = script("start");
	ASSERT_EQ(r.exit_code(), 0) << r.out << r.err;
	EXPECT_TRUE(kt::wait_until([&] { return kt::file_exists(made + "/x*"); }));
	EXPECT_TRUE(kt::file_exists(made + "/two words"));
	EXPECT_FALSE(kt::file_exists(made + "/two"));
	pid_t supervisor = kt::read_pid_file(pidfile());
	pid_t child = kt::read_pid_file(dir_ / "run/ktsvc.child.pid");
	EXPECT_EQ(kt::proc_cmdline(supervisor), "kestul: my service[" + std::to_string(child) + "]");
	r = script("stop");
	EXPECT_EQ(r.exit_code(), 0) << r.out << r.err;

	// A line the shell cannot parse fails the start and starts nothing.
	write_defaults(kt::test_program("probe") + " touch \"" + made + "/unbalanced", 20);
	r = script("start");
	EXPECT_EQ(r.exit_code(), 1);
	EXPECT_NE(r.out.find("ktsvc: KESTUL_OPTS or COMMAND is not shell words"), std::string::npos) << r.out;
	EXPECT_FALSE(kt::file_exists(pidfile()));
}

// A supervisor killed with SIGKILL leaves its service running when the
// service writes nothing (no SIGPIPE reaches it): the next start stops
// that service, with the stop timeout, before it starts a second one.  A
// child pidfile naming some other program is no such service.
TEST_F(Recipe, StartStopsTheServiceOfAKilledSupervisorFirst)
{
	const std::string terms = dir_ / "terms", ready = dir_ / "ready";
	write_defaults(kt::test_program("probe") + " trap-term " + terms + " touch " + ready + " pause", 1);
	auto r = script("start");
	ASSERT_EQ(r.exit_code(), 0) << r.out << r.err;
	pid_t supervisor = kt::read_pid_file(pidfile());
	pid_t orphan = kt::read_pid_file(dir_ / "run/ktsvc.child.pid");
	ASSERT_TRUE(kt::wait_until([&] { return kt::file_exists(ready); }));
	kt::kill_and_wait(supervisor, SIGKILL);
	ASSERT_TRUE(kt::process_alive(orphan));

	r = script("start");
	EXPECT_EQ(r.exit_code(), 0) << r.out << r.err;
	EXPECT_EQ(r.out, "ktsvc: " + kt::test_program("probe") + " (pid " + std::to_string(orphan) +
	                     ") runs without its supervisor: stopping it\nStarting service: ktsvc.\n");
	EXPECT_FALSE(kt::process_alive(orphan));
	EXPECT_EQ(kt::read_file(terms), "TERM\n") << "SIGTERM first, SIGKILL after STOP_TIMEOUT";
	pid_t child = kt::read_pid_file(dir_ / "run/ktsvc.child.pid");
	EXPECT_NE(child, orphan);
	EXPECT_TRUE(kt::process_alive(child));
	r = script("stop");
	EXPECT_EQ(r.exit_code(), 0) << r.out << r.err;

	// The service of a start running beside ours, which holds the child
	// pidfile's lock: not ours to stop.
	pid_t beside = fork();
	ASSERT_NE(beside, -1);
	if (beside == 0) {
		kt::reset_signal_state();
		kt::exec_or_exit({kt::test_program("probe"), "pause"});
	}
	// Once it runs the program, as the script tells it.
	ASSERT_TRUE(kt::wait_until([&] {
		char exe[4096];
		ssize_t n = readlink(("/proc/" + std::to_string(beside) + "/exe").c_str(), exe, sizeof(exe));
		return n > 0 && std::string(exe, n) == kt::test_program("probe");
	}));
	int held = open((dir_ / "run/ktsvc.child.pid").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
	ASSERT_GE(held, 0);
	ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
	kt::write_file(dir_ / "run/ktsvc.child.pid", std::to_string(beside) + "\n");
	r = script("start");
	EXPECT_EQ(r.exit_code(), 0) << r.out << r.err;
	EXPECT_EQ(r.out, "Starting service: ktsvc.\nktsvc is already running\n");
	EXPECT_TRUE(kt::process_alive(beside));
	close(held);
	kt::kill_and_wait(beside);
	waitpid(beside, nullptr, 0);

	// Some other program under the pid of a stale child pidfile.
	pid_t other = fork();
	ASSERT_NE(other, -1);
	if (other == 0) {
		kt::reset_signal_state();
		kt::exec_or_exit({"sleep", "30"});
	}
	kt::write_file(dir_ / "run/ktsvc.child.pid", std::to_string(other) + "\n");
	r = script("start");
	EXPECT_EQ(r.exit_code(), 0) << r.out << r.err;
	EXPECT_EQ(r.out, "Starting service: ktsvc.\n");
	EXPECT_TRUE(kt::process_alive(other));
	kt::kill_and_wait(other);
	waitpid(other, nullptr, 0);
	r = script("stop");
	EXPECT_EQ(r.exit_code(), 0) << r.out << r.err;
}

TEST(RecipeLogrotate, ShippedConfigurationParses)
{
	std::string logrotate = kt::find_program("logrotate");
	if (logrotate.empty())
		GTEST_SKIP() << "logrotate is not installed (Debian package logrotate)";
	kt::TempDir dir;
	// -d changes nothing, not even the state file.
	auto r = kt::run({logrotate, "-d", "-s", dir / "state",
	                  kt::source_file("examples/kestul-service.logrotate")});
	EXPECT_EQ(r.exit_code(), 0) << r.out << r.err;
	std::string all = r.out + r.err;
	EXPECT_FALSE(std::regex_search(all, std::regex("error|unknown option|unexpected", std::regex::icase)))
	    << all;
	EXPECT_NE(all.find("rotating pattern: /var/log/myservice.log"), std::string::npos) << all;
}

} // namespace
