// kestul under load and faults, end to end: a flood of output, a storm of
// rotations, a crashing command, a crowd racing for one pidfile, a command
// run as another user, and a supervision run under valgrind (the full disk:
// full_disk_test.cc).  Each scenario runs in a directory of its own under a
// child subreaper, so the detached supervisor's exit status is seen and
// whatever is left running is killed by pid when the scenario ends.  The
// figures go to standard output.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/e2e.h"
#include "support/fake_users.h"
#include "support/flood_stream.h"
#include "support/procfs.h"
#include "support/reaper.h"
#include "support/sanitizer.h"
#include "support/supervision.h"
#include "support/tools.h"

namespace {

using Clock = std::chrono::steady_clock;
using kt::Supervision;

// Uses the steady clock, so a change of the system time cannot stretch or cut short a measured
// wait.
double seconds_since(Clock::time_point start)
{
	return std::chrono::duration<double>(Clock::now() - start).count();
}

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

constexpr std::uint64_t MIB = 1024 * 1024;
// 256 * 1048576 = 268435456 bytes. The flood gets this number in decimal and must report the same
// one in its "written" file.
constexpr std::uint64_t FLOOD_BYTES = 256 * MIB;

std::string flood() { return kt::test_program("flood"); }
std::string probe() { return kt::test_program("probe"); }

// ---------------------------------------------------------------------------
// Load

TEST(HardeningLoad, FloodArrivesInTheOutputFileByteForByte)
{
	// The flood and the comparison get the same seed, so the expected bytes are computed again
	// instead of being kept in a second file.
	constexpr std::uint64_t SEED = 0x6b657374756cULL;
	Supervision s;
	double started = kt::now();
	s.start_command({"-o", "out", "-P", "sup.pid", "--"},
	                {flood(), std::to_string(SEED), std::to_string(FLOOD_BYTES), s / "written"});
	ASSERT_EQ(s.invoker_status(), 0) << s.diagnostics();
	ASSERT_GT(s.supervisor(), 0);
	auto end = s.ordinary_end(120);
	// Both ends of the interval are on the scale of kt::now(). Without an end to read, the time up
	// to now stands in, so the empty optional is not dereferenced.
	double took = (end ? end->t : kt::now()) - started;
	EXPECT_EQ(s.err(), "") << "no warning from the supervisor";
	// Fatal, because a flood that stopped short would make the comparison with the full length
	// below meaningless.
	ASSERT_EQ(kt::read_file(s / "written"), std::to_string(FLOOD_BYTES) + "\n");

	std::uint64_t lines = 0;
	// An empty string means that the streams agree; otherwise the text tells the difference. The
	// call also fills in the line count for the report.
	EXPECT_EQ(kt::compare_with_flood(SEED, {s / "out"}, FLOOD_BYTES, &lines), "");
	std::printf("flood: %llu bytes (%llu lines, the last one without newline) relayed in %.2f s, "
	            "%.0f MiB/s%s\n",
	            static_cast<unsigned long long>(FLOOD_BYTES), static_cast<unsigned long long>(lines),
	            took, static_cast<double>(FLOOD_BYTES) / MIB / took,
	            kt::UNDER_ASAN ? " (AddressSanitizer build)" : "");
}

// The storm moves the output file away and asks for a new one, again and again, while the flood
// writes. The moved files, joined in the order of their moves, must give back the flood's stream.
TEST(HardeningLoad, RotationStormKeepsEveryByteOnceAndInOrder)
{
	constexpr std::uint64_t SEED = 0x726f74617465ULL;
	constexpr int ROTATIONS = 300;
	// Only an upper bound: the flood should still be running when the "stop" file appears. MIB is
	// 64 bits wide, so the product 2147483648 does not overflow as it would in int.
	constexpr std::uint64_t CAP = 2048 * MIB;
	Supervision s;
	s.start_command({"-H", "-o", "out", "-P", "sup.pid", "--"},
	                {flood(), std::to_string(SEED), std::to_string(CAP), s / "written", s / "stop"});
	ASSERT_EQ(s.invoker_status(), 0) << s.diagnostics();
	pid_t sup = s.supervisor();
	ASSERT_GT(sup, 0);

	// Each rotation waits for the file the last one made, so no two
	// SIGHUPs are merged and every move takes the file being written.
	std::vector<std::string> files;
	int rotations = 0;
	bool ended_early = false;
	double total_latency = 0, max_latency = 0;
	while (rotations < ROTATIONS && !ended_early) {
		// Names count from 1: the first pass makes out.1 and the last out.300. The order in the
		// vector, not the names, decides how the pieces are joined later.
		std::string moved = s / ("out." + std::to_string(rotations + 1));
		// The move has to come before the signal. An open descriptor follows a renamed file, so
		// output written before the reopen lands in the moved file; with the signal first, the
		// supervisor could open the old file again.
		ASSERT_EQ(std::rename((s / "out").c_str(), moved.c_str()), 0) << "rotation " << rotations;
		files.push_back(moved);
		auto sent = Clock::now();
		ASSERT_EQ(kill(sup, SIGHUP), 0);
		rotations++;
		while (!kt::file_exists(s / "out") && !ended_early) {
			ASSERT_LT(seconds_since(sent), 10) << "no new output file after SIGHUP " << rotations;
			// A supervisor that has ended will create no new file, so this leaves both loops at
			// once instead of running into the ten-second limit.
			ended_early = s.reaped(sup).has_value();
			std::this_thread::sleep_for(std::chrono::microseconds(200));
		}
		// The figure includes the polling above, which sleeps at least 200 microseconds between
		// looks, so it is slightly higher than the true delay.
		double latency = seconds_since(sent);
		total_latency += latency;
		max_latency = std::max(max_latency, latency);
		// Gives the flood a moment to write into the new file. A file may still stay empty, which
		// is counted below and is no failure.
		pause_ms(1);
	}
	// Creating this file is what ends the flood before its cap. It must come before the wait for
	// the supervisor's end.
	kt::write_file(s / "stop", "");
	s.ordinary_end(60);
	EXPECT_EQ(s.err(), "");
	// The current file holds the newest bytes, so it goes last. It can be missing if the
	// supervisor ended right after a move.
	if (kt::file_exists(s / "out"))
		files.push_back(s / "out");

	// strtoull stops at the newline and gives 0 for text without digits. The next line rejects 0,
	// since comparing no bytes would prove nothing.
	std::uint64_t written = std::strtoull(kt::read_file(s / "written").c_str(), nullptr, 10);
	ASSERT_GT(written, 0u);
	EXPECT_FALSE(ended_early) << "the flood ended before the storm";
	// The files are checked as one stream of exactly the written length, so a byte lost, doubled
	// or swapped at a file boundary shows up here.
	EXPECT_EQ(kt::compare_with_flood(SEED, files, written), "");
	int empty = 0;
	for (const auto &f : files)
		empty += std::filesystem::file_size(f) == 0;
	// The loop body runs at least once, so the division by rotations is never by zero. A total of
	// 0.6 s over 300 rotations prints as 2.0 ms.
	std::printf("rotation storm: %d rotations (move + SIGHUP) during a flood; %llu bytes in %zu files "
	            "(%d empty), every byte once and in order; from SIGHUP to the new file %.1f ms on "
	            "average, %.1f ms at most\n",
	            rotations, static_cast<unsigned long long>(written), files.size(), empty,
	            total_latency * 1000 / rotations, max_latency * 1000);
}

// ---------------------------------------------------------------------------
// Faults

TEST(HardeningFaults, CrashLoopRunsCountPlusOneTimesThenEndsCleanly)
{
	constexpr int COUNT = 3;
	Supervision s;
	// No core files: the command kills itself with SIGSEGV.
	auto no_core = [] {
		// Resource limits pass through fork and exec, so a limit set before kestul starts also
		// holds for the supervisor and every run of the command.
		struct rlimit none = {0, 0};
		return setrlimit(RLIMIT_CORE, &none) == 0;
	};
	double started = kt::now();
	// $$ is the shell's own pid, so the second echo is reached only if the signal failed to kill
	// it. Appending with >> lets the runs add up in one file.
	s.start_command({"-r", "-C", std::to_string(COUNT), "-p", "child.pid", "-P", "sup.pid", "--"},
	                {"/bin/sh", "-c", "echo run >> runs; kill -SEGV $$; echo survived >> runs"},
	                {.before_exec = no_core});
	ASSERT_EQ(s.invoker_status(), 0) << s.diagnostics();
	ASSERT_GT(s.supervisor(), 0);
	auto end = s.ordinary_end(30);
	double took = (end ? end->t : kt::now()) - started;
	std::string runs = kt::read_file(s / "runs");
	// The first run is not a restart: with -C 3 there is one start and three restarts, four "run"
	// lines in all.
	EXPECT_EQ(kt::count_of(runs, "run\n"), COUNT + 1) << runs;
	EXPECT_EQ(kt::count_of(runs, "survived"), 0) << "the command did die by the signal";
	EXPECT_FALSE(kt::file_exists(s / "child.pid"));
	EXPECT_FALSE(kt::file_exists(s / "sup.pid"));
	EXPECT_EQ(s.err(), "");
	// Every run is followed by the one-second wait, the last one too.
	EXPECT_GE(took, COUNT + 1 - 0.5);
	std::printf("crash loop: -r -C %d, a command killed by SIGSEGV at once: %d runs, then exit 1 "
	            "after %.1f s, pidfiles removed\n", COUNT, kt::count_of(runs, "run\n"), took);
}

// All instances share one working directory and one child pidfile, but each has its own supervisor
// pidfile and its own error file. So they compete for race.pid alone, and each loser's message can
// be read separately.
TEST(HardeningFaults, PidfileRaceHasOneWinnerAndEveryLoserNamesItsChild)
{
	constexpr int INSTANCES = 20;
	// A crowd of invokers, not one scenario: the test itself is their
	// subreaper.  The reaper goes first, killing what is left, and then
	// the directories.
	kt::TempDir s, logs;
	kt::Reaper reaper;
	int gate[2];
	// The pipe carries no data: a reader of gate[0] sees end of file once the last write end is
	// closed. O_CLOEXEC keeps both ends out of the executed kestul.
	ASSERT_EQ(pipe2(gate, O_CLOEXEC), 0);
	std::vector<pid_t> invokers;
	for (int i = 0; i < INSTANCES; i++) {
		kt::SpawnOptions opts;
		opts.cwd = s.path();
		opts.stderr_path = logs / ("err." + std::to_string(i));
		opts.gate_fd = gate[0];
		invokers.push_back(reaper.spawn({kt::kestul_binary(), "-f", "-p", "race.pid", "-P",
		                              "sup." + std::to_string(i) + ".pid", "--", probe(), "pause"},
		                             opts));
		ASSERT_GT(invokers.back(), 0);
	}
	// All at once.
	close(gate[0]);
	// The test holds this write end until every instance has been spawned, so none can see end of
	// file early and get a head start.
	close(gate[1]);

	// -1 stands for no winner yet, which lets the loop detect a second winner and the check after
	// it detect that there was none.
	int winner = -1, losers = 0;
	std::map<std::string, int> messages;
	for (int i = 0; i < INSTANCES; i++) {
		auto status = reaper.status_of(invokers[i], 30);
		ASSERT_TRUE(status.has_value()) << "instance " << i << " still running";
		ASSERT_TRUE(WIFEXITED(*status)) << kt::describe_status(*status);
		if (WEXITSTATUS(*status) == 0) {
			EXPECT_EQ(winner, -1) << "two winners: " << winner << " and " << i;
			winner = i;
		} else {
			EXPECT_EQ(WEXITSTATUS(*status), 3) << "instance " << i;
			losers++;
			// Equal messages share one key, so the map has a single entry if all losers say the
			// same.
			messages[kt::read_file(logs / ("err." + std::to_string(i)))]++;
		}
	}
	ASSERT_NE(winner, -1) << "no instance ran";
	pid_t child = kt::wait_for_pid(s / "race.pid", 30);
	pid_t sup = kt::wait_for_pid(s / ("sup." + std::to_string(winner) + ".pid"), 30);
	ASSERT_GT(child, 0);
	ASSERT_GT(sup, 0);
	EXPECT_TRUE(kt::process_alive(child));
	// The pidfile alone does not prove who wrote it; the parent link ties the child to the
	// winner's supervisor.
	EXPECT_EQ(kt::proc_parent(child), sup) << "the pid named is the winner's child";
	// Orphans are handed to the subreaper, so a supervisor left behind by a loser would appear in
	// this list too.
	EXPECT_EQ(reaper.children(), std::vector<pid_t>{sup}) << "the winner's supervisor alone runs";
	const std::string expected = "kestul: process already running, pid: " + std::to_string(child) + "\n";
	// One key with the count 19: a loser that named another pid, or printed an extra warning,
	// would add a second key.
	EXPECT_EQ(messages, (std::map<std::string, int>{{expected, INSTANCES - 1}}));
	for (int i = 0; i < INSTANCES; i++) {
		if (i == winner)
			continue;
		EXPECT_FALSE(kt::file_exists(s / ("sup." + std::to_string(i) + ".pid"))) << i;
	}

	ASSERT_EQ(kill(sup, SIGTERM), 0);
	auto end = reaper.status_of(sup, 30);
	EXPECT_EQ(end ? kt::describe_status(*end) : "still running", "exit 1");
	EXPECT_FALSE(kt::file_exists(s / "race.pid"));
	EXPECT_FALSE(kt::file_exists(s / ("sup." + std::to_string(winner) + ".pid")));
	std::printf("pidfile race: %d instances started at once on one child pidfile: 1 ran, %d exited "
	            "with 3; messages: ", INSTANCES, losers);
	// Prints each message without its final newline. The test for an empty text keeps size() - 1
	// from wrapping around.
	for (const auto &[text, n] : messages)
		std::printf("%d x \"%.*s\" ", n, static_cast<int>(text.size() ? text.size() - 1 : 0), text.c_str());
	std::printf("(the winner's child is %d)\n", child);
}

// ---------------------------------------------------------------------------
// Privilege

const kt::FakeUsers HYGIENE_USERS = {
	"kthard:x:64140:64140::/home/kthard:/bin/sh\n",
	"kthard:x:64140:\nkthardextra:x:64141:kthard\n",
};

TEST(HardeningPrivilege, CommandRunAsUserHoldsOnlyItsStreamsAndCannotRegainRoot)
{
	if (!kt::is_root())
		GTEST_SKIP() << "needs root: runs kestul -u among fake users in a private mount namespace";
	// The three ids are the real, effective and saved ones. Group 64141 comes from the kthardextra
	// line, which lists kthard as a member; the invoker's groups 0 and 4242 must be absent.
	const std::string expected =
	    "fds=0,1,2\n"
	    "uid=64140,64140,64140\ngid=64140,64140,64140\ngroups=64140,64141\n"
	    "caps=0000000000000000,0000000000000000,0000000000000000,0000000000000000\n"
	    "setuid(0)=EPERM\nseteuid(0)=EPERM\nsetresuid(0,0,0)=EPERM\n"
	    "setgid(0)=EPERM\nsetegid(0)=EPERM\n"
	    "setgroups({})=EPERM\nsetgroups({0})=EPERM\n"
	    "fsuid=64140\n";
	struct Case {
		const char *name;
		std::vector<std::string> options;
		bool supervised; // the report arrives in the output file, else on standard output
	};
	const Case cases[] = {
		{"plain", {"-u", "kthard"}, false},
		{"supervised", {"-u", "kthard", "-o", "out", "-p", "child.pid", "-P", "sup.pid", "-H"}, true},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		kt::TempDir dir;
		// The invoker is root with groups of its own, which must not reach
		// the command.
		std::vector<std::string> argv = {"setpriv", "--groups", "0,4242", kt::kestul_binary()};
		argv.insert(argv.end(), c.options.begin(), c.options.end());
		// The "--" ends kestul's options, so what follows is taken as the command to run.
		argv.insert(argv.end(), {"--", kt::test_program("privilege_probe")});
		kt::RunOptions opts;
		opts.cwd = dir.path();
		std::vector<int> detached;
		kt::RunResult r = kt::run_in_fake_users(HYGIENE_USERS, argv, opts, &detached);
		EXPECT_EQ(r.exit_code(), 0) << r.err;
		// Fatal, because the next check reads detached[0].
		ASSERT_EQ(detached.size(), 1u) << "the detached process";
		// The command itself, or the supervisor after its ordinary end.
		EXPECT_EQ(kt::describe_status(detached[0]), c.supervised ? "exit 1" : "exit 0");
		// The detached process has already been waited for, so in the supervised case the output
		// file is complete when it is read.
		std::string report = c.supervised ? kt::read_file(dir / "out") : r.out;
		EXPECT_EQ(report, expected);
		if (c.supervised) {
			EXPECT_FALSE(kt::file_exists(dir / "child.pid"));
			EXPECT_FALSE(kt::file_exists(dir / "sup.pid"));
		}
	}
	std::printf("privilege: run as kthard (plain and supervised), the command held descriptors "
	            "0,1,2 only, no capabilities, groups kthard and kthardextra only; setuid, seteuid, "
	            "setresuid, setgid, setegid, setgroups and setfsuid to root all failed\n");
}

// ---------------------------------------------------------------------------
// Memory

TEST(HardeningMemory, SupervisionUnderValgrindHasNoErrorAndLosesNothing)
{
	if (kt::UNDER_ASAN)
		GTEST_SKIP() << "valgrind cannot run an AddressSanitizer build";
	std::string valgrind = kt::find_program("valgrind");
	if (valgrind.empty())
		GTEST_SKIP() << "valgrind is not installed";
	constexpr int COUNT = 2;
	// Differs from the 0 and 1 that the processes end with normally, so an error found by valgrind
	// can be told from an ordinary exit.
	constexpr int ERROR_STATUS = 99;
	Supervision s;
	// A directory apart from the scenario's own, so that the loop over the logs meets nothing but
	// valgrind's files.
	kt::TempDir logs;
	// valgrind replaces %p with the process id, so the invoker and the processes forked from it
	// write separate logs. Only definite leaks count as errors.
	s.start({"-r", "-C", std::to_string(COUNT), "-H", "-o", "out", "-p", "child.pid", "-P", "sup.pid",
	         "-t", "memcheck", "--"},
	        {"out", "hello", "err", "to the pipe too", "raw", "partial"},
	        {.wrapper = {valgrind, "--trace-children=no", "--leak-check=full",
	                     "--errors-for-leak-kinds=definite",
	                     "--error-exitcode=" + std::to_string(ERROR_STATUS),
	                     "--log-file=" + (logs / "vg.%p")}});
	ASSERT_EQ(s.invoker_status(60), 0) << s.diagnostics();
	pid_t sup = s.supervisor(60);
	ASSERT_GT(sup, 0);
	// A reopen, during the run or the wait.
	ASSERT_TRUE(kt::wait_until([&] { return kt::file_exists(s / "out") &&
	                                        !kt::read_file(s / "out").empty(); }, 60));
	// Moved before the signal, as in the rotation storm, so that the reopen creates a new "out".
	ASSERT_EQ(std::rename((s / "out").c_str(), (s / "out.1").c_str()), 0);
	ASSERT_EQ(kill(sup, SIGHUP), 0);
	{
		SCOPED_TRACE("exit " + std::to_string(ERROR_STATUS) + " means valgrind found errors");
		s.ordinary_end(90);
	}
	// Joined oldest first before counting, so a run whose output was split by the reopen is still
	// found whole. "partial" has no newline; the next run's "hello" follows it directly, which
	// does not disturb the count of three.
	std::string relayed = kt::read_file(s / "out.1") + kt::read_file(s / "out");
	EXPECT_EQ(kt::count_of(relayed, "hello\nto the pipe too\npartial"), COUNT + 1) << relayed;

	int checked = 0;
	std::string summaries;
	for (const auto &entry : std::filesystem::directory_iterator(logs.path())) {
		std::string log = kt::read_file(entry.path());
		// A forked child that went on to exec the command leaves only a
		// header: valgrind does not follow it into the command.
		if (log.find("ERROR SUMMARY:") == std::string::npos)
			continue;
		checked++;
		SCOPED_TRACE(entry.path().string());
		EXPECT_NE(log.find("ERROR SUMMARY: 0 errors from 0 contexts"), std::string::npos) << log;
		// memcheck words a clean result in two ways: one when no heap block is left at exit, the
		// other when some remain but are not definitely lost.
		bool no_leak = log.find("All heap blocks were freed") != std::string::npos ||
		               log.find("definitely lost: 0 bytes in 0 blocks") != std::string::npos;
		EXPECT_TRUE(no_leak) << log;
		auto at = log.find("in use at exit:");
		// Takes the text from "in use at exit:" up to the end of that line, or nothing if the log
		// lacks it.
		summaries += "\n  " + entry.path().filename().string() + ": " +
		             (at == std::string::npos ? "" : log.substr(at, log.find('\n', at) - at));
	}
	// Without this, a run that left no finished log would pass the loop above without checking
	// anything.
	EXPECT_GE(checked, 2) << "the invoker and the supervisor at least";
	std::printf("memory: valgrind memcheck over a supervision run of %d runs with a reopen: %d processes "
	            "checked, 0 errors, nothing definitely lost%s\n", COUNT + 1, checked, summaries.c_str());
}

} // namespace
