// Stopping a service end to end: SIGKILL after -k, and with -g the child's
// whole process group, during the stop and after the child's own end.
// Every scenario runs in a kt::Supervision (support/supervision.h).
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/e2e.h"
#include "support/supervision.h"

namespace {

using kt::Supervision;

std::vector<pid_t> pids_in(const std::string &path)
{
	std::vector<pid_t> pids;
	std::istringstream in(kt::read_file(path));
	for (pid_t pid; in >> pid;)
		pids.push_back(pid);
	return pids;
}

// The process ids of sh(1)'s background jobs, appended to path.
std::string record_job(const std::string &path) { return "echo $! >>" + path; }

TEST(StopKillAfter, ChildIgnoringSigtermIsKilledWhileSighupAndTheRelayGoOn)
{
	Supervision s;
	std::string term = s / "terms", ready = s / "ready";
	s.start(kt::concat({"-k", "2", "-r", "-H", "-o", s.out()}, s.pidfile_args()),
	    {"report", s.runs_file(), "trap-term", term, "touch", ready, "tick", "0.05"});
	pid_t sup = s.supervisor();
	ASSERT_TRUE(kt::wait_until([&] { return kt::file_exists(ready); }));
	pid_t child = s.child();

	double sent = kt::now();
	kill(sup, SIGTERM);
	ASSERT_TRUE(kt::wait_until([&] { return kt::read_file(term) == "TERM\n"; }, 1));
	// Half-way through the wait the file is rotated: the reopen and the
	// ticks that follow in the new file show both are served meanwhile.
	std::this_thread::sleep_for(std::chrono::duration<double>(std::max(0.0, sent + 1.0 - kt::now())));
	ASSERT_TRUE(kt::process_alive(child));
	ASSERT_EQ(rename(s.out().c_str(), (s / "out.1").c_str()), 0);
	kill(sup, SIGHUP);
	EXPECT_TRUE(kt::wait_until([&] { return kt::read_file(s.out()).find("tick") != std::string::npos; }, 0.8))
	    << "reopened and relayed during the wait";

	auto end = s.ordinary_end();
	ASSERT_TRUE(end.has_value());
	std::printf("with -k 2 the supervisor ended %.3f s after SIGTERM\n", end->t - sent);
	EXPECT_GT(end->t - sent, 1.9);
	EXPECT_LT(end->t - sent, 3.0);
	EXPECT_FALSE(kt::process_alive(child));
	EXPECT_EQ(s.runs().size(), 1u) << "no restart after SIGTERM, even with -r";
	EXPECT_FALSE(kt::file_exists(s.child_pidfile()));
	EXPECT_FALSE(kt::file_exists(s.supervisor_pidfile()));
}

TEST(StopProcessGroup, SigtermEndsTheShellsBackgroundJobOnlyWithG)
{
	for (bool group : {true, false}) {
		SCOPED_TRACE(group ? "-g" : "no -g");
		Supervision s;
		std::string jobs = s / "jobs";
		std::vector<std::string> opts = s.pidfile_args();
		if (group)
			opts.push_back("-g");
		s.start_command(opts, {"/bin/sh", "-c", "sleep 60 & " + record_job(jobs) + "; wait"});
		pid_t sup = s.supervisor();
		pid_t job = kt::wait_for_pid(jobs);
		ASSERT_GT(job, 0);

		kill(sup, SIGTERM);
		ASSERT_TRUE(s.ordinary_end().has_value());
		if (group) {
			// Gone by the time the supervisor is: it waited for the group.
			EXPECT_FALSE(kt::process_alive(job));
		} else {
			EXPECT_TRUE(kt::process_alive(job)) << "SIGTERM goes to the shell alone";
			kill(job, SIGKILL);
		}
		EXPECT_FALSE(kt::file_exists(s.supervisor_pidfile()));
		EXPECT_TRUE(s.wait_all_ended());
	}
}

// The child ends by itself and leaves a member of its group holding the
// pipe: one that SIGTERM ends, and one that ignores it, ended by -k.
TEST(StopProcessGroup, MembersLeftAfterTheChildsEndAreStopped)
{
	const struct {
		const char *name;
		std::vector<std::string> opts;
		const char *trap; // before the job starts
		// From the job's start seen here to the supervisor's end.  Without
		// the group's stop the supervisor waits out the member's 60 s, so
		// a loose upper bound keeps the test's meaning on a loaded machine.
		double min_wait, max_wait;
	} cases[] = {
		{"SIGTERM ends it", {"-g"}, "", -1, 10},
		{"SIGKILL after -k", {"-g", "-k", "1"}, "trap '' TERM; ", 0.95, 5},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Supervision s;
		std::string jobs = s / "jobs";
		s.start_command(kt::concat(c.opts, {"-o", s.out(), "-P", s.supervisor_pidfile()}),
		    {"/bin/sh", "-c", std::string(c.trap) + "sleep 60 & " + record_job(jobs) + "; echo bye"});
		pid_t job = kt::wait_for_pid(jobs);
		double started = kt::now();
		ASSERT_GT(job, 0);
		auto end = s.ordinary_end();
		ASSERT_TRUE(end.has_value());
		std::printf("%s: the supervisor ended %.3f s after the job started\n", c.name, end->t - started);
		EXPECT_GE(end->t - started, c.min_wait);
		EXPECT_LT(end->t - started, c.max_wait);
		EXPECT_FALSE(kt::process_alive(job));
		EXPECT_EQ(kt::read_file(s.out()), "bye\n");
		EXPECT_FALSE(kt::file_exists(s.supervisor_pidfile()));
		// The member's SIGCHLD comes when nothing is left to collect:
		// that is no failure to warn of.
		EXPECT_EQ(kt::read_file(s / "stderr"), "");
	}
}

// A member whose parent is outside the group is collected by that parent:
// no SIGCHLD tells the supervisor of its end, and only the group timer's
// look finds the group empty.
TEST(StopProcessGroup, AMemberCollectedByAnotherProcessStillEndsTheCycle)
{
	Supervision s;
	std::string pids = s / "pids";
	s.start({"-g", "-o", s.out(), "-P", s.supervisor_pidfile()}, {"stray-member", "60", pids});
	ASSERT_TRUE(s.ordinary_end().has_value()) << s.diagnostics();
	auto left = pids_in(pids);
	ASSERT_EQ(left.size(), 2u) << s.diagnostics();
	EXPECT_FALSE(kt::process_alive(left[0])) << "the member had the group's SIGTERM";
	EXPECT_TRUE(kt::process_alive(left[1])) << "its parent is in no group of the child's";
	EXPECT_FALSE(kt::file_exists(s.supervisor_pidfile()));
	EXPECT_EQ(kt::read_file(s / "stderr"), "");
}

// Each run leaves a member that ignores SIGTERM: the next run starts only
// once -k has ended it, and then after the full restart delay.
TEST(StopProcessGroup, RestartWaitsForTheWholeGroup)
{
	Supervision s;
	std::string starts = s / "starts", jobs = s / "jobs";
	s.start_command(kt::concat({"-g", "-k", "1", "-r", "-C", "1"}, s.pidfile_args()),
	    {"/bin/sh", "-c",
	        "cut -d' ' -f1 /proc/uptime >>" + starts + "; trap '' TERM; sleep 60 & " + record_job(jobs)});
	auto end = s.ordinary_end(15);
	ASSERT_TRUE(end.has_value());
	std::vector<double> t;
	std::istringstream in(kt::read_file(starts));
	for (double v; in >> v;)
		t.push_back(v);
	ASSERT_EQ(t.size(), 2u);
	std::printf("start-to-start gap with a member left (-k 1, delay 1 s): %.2f s\n", t[1] - t[0]);
	EXPECT_GE(t[1] - t[0], 1.95);
	EXPECT_LT(t[1] - t[0], 3.5);
	auto left = pids_in(jobs);
	ASSERT_EQ(left.size(), 2u);
	for (pid_t pid : left)
		EXPECT_FALSE(kt::process_alive(pid));
	EXPECT_FALSE(kt::file_exists(s.child_pidfile()));
	EXPECT_TRUE(s.wait_all_ended());
}

// The first run's -k timer is still running when the second run starts;
// it must not kill the second run.
TEST(StopProcessGroup, KillTimerOfARunBeforeSparesTheNextRun)
{
	Supervision s;
	std::string count = s / "count", done = s / "done";
	// The first run leaves a member that the group's SIGTERM ends at
	// once; the second outlives the first run's two seconds.
	s.start_command(kt::concat({"-g", "-k", "2", "-r", "-C", "1"}, s.pidfile_args()),
	    {"/bin/sh", "-c",
	        "if [ -e " + count + " ]; then sleep 2.5; touch " + done + "; else touch " + count +
	            "; sleep 60 & fi"});
	ASSERT_TRUE(s.ordinary_end(15).has_value());
	EXPECT_TRUE(kt::file_exists(done)) << s.diagnostics();
}

} // namespace
