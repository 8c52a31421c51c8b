// The first moments of a run: kestul started with standard descriptors
// closed, and a stop sent the moment the supervisor pidfile appears.
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/e2e.h"
#include "support/supervision.h"

namespace {

using kt::Supervision;

bool has(const std::vector<std::string> &v, const std::string &word)
{
	return std::find(v.begin(), v.end(), word) != v.end();
}

// Started with descriptor fd closed, kestul's own files must not take its
// number: -f would put /dev/null over them, and without -f the relay to
// standard output would write into them.
struct ClosedCase {
	int fd;
	std::vector<std::string> options; // besides -P sup.pid
};

const ClosedCase CLOSED_CASES[] = {
	{0, {"-f"}},
	{1, {"-f"}},
	{2, {"-f"}},
	{1, {}},
	{0, {"-f", "-o", "out"}},
	{1, {"-f", "-o", "out"}},
	{2, {"-f", "-o", "out"}},
};

TEST(StartEdges, ClosedStandardDescriptorsAreNotTakenByKestulsFiles)
{
	for (const ClosedCase &c : CLOSED_CASES) {
		std::string opts;
		for (const auto &o : c.options)
			opts += " " + o;
		SCOPED_TRACE("descriptor " + std::to_string(c.fd) + " closed, options" + opts);
		Supervision s;
		std::string ready = s / "ready";
		std::vector<std::string> options = c.options;
		if (has(options, "-o"))
			options.back() = s.out();
		options.insert(options.end(), {"-P", s.supervisor_pidfile()});
		s.start(options, {"out", "hello", "touch", ready, "pause"},
		        {.harness_opts = {"-c", std::to_string(c.fd)}});
		EXPECT_EQ(s.invoker_status(), 0) << s.diagnostics();
		pid_t sup = kt::wait_until([&] { return kt::file_exists(ready); }, 5) ? s.supervisor() : 0;
		if (sup <= 0) {
			ADD_FAILURE() << "the command did not run, or the supervisor pidfile names no one\n" << s.diagnostics();
			continue;
		}
		if (has(options, "-o"))
			EXPECT_TRUE(kt::wait_until([&] { return kt::read_file(s.out()) == "hello\n"; }, 3))
			    << "output file holds: " << kt::read_file(s.out());
		else
			usleep(100000);
		EXPECT_EQ(kt::read_file(s.supervisor_pidfile()), std::to_string(sup) + "\n");

		// The lock is still held: a second instance is refused.
		auto second = kt::run_until_exit({kt::kestul_binary(), "-P", s.supervisor_pidfile(), "--",
		    "true"});
		EXPECT_EQ(second.exit_code(), 3) << second.err;
		EXPECT_EQ(second.err, "kestul: process already running, pid: " + std::to_string(sup) + "\n");

		kill(sup, SIGTERM);
		s.ordinary_end();
		EXPECT_FALSE(kt::file_exists(s.supervisor_pidfile()));
		EXPECT_TRUE(s.wait_all_ended()) << s.diagnostics();
	}
}

void spin(double seconds)
{
	struct timespec start, now;
	clock_gettime(CLOCK_MONOTONIC, &start);
	do
		clock_gettime(CLOCK_MONOTONIC, &now);
	while (static_cast<double>(now.tv_sec - start.tv_sec) +
	    static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9 < seconds);
}

// An init script's stop right after its start: the SIGTERM comes as soon as
// the pidfile names the supervisor, or a little later, and is never lost.
TEST(StartEdges, SigtermRightAfterThePidfileAppearsIsNeverLost)
{
	constexpr double DELAYS[] = {0, 0.00005, 0.0002, 0.001};
	constexpr int ROUNDS = 40;
	int lost = 0, rounds = 0;
	for (double delay : DELAYS) {
		for (int round = 0; round < ROUNDS; round++) {
			SCOPED_TRACE("delay " + std::to_string(delay) + " s, round " + std::to_string(round));
			Supervision s;
			s.start({"-P", s.supervisor_pidfile()}, {"pause"});
			pid_t sup = 0;
			// As tight as a shell polling the file can be.
			ASSERT_TRUE(kt::wait_until([&] {
				for (int i = 0; i < 10000 && sup <= 0; i++)
					sup = kt::read_pid_file(s.supervisor_pidfile());
				return sup > 0;
			})) << s.diagnostics();
			spin(delay);
			kill(sup, SIGTERM);
			auto end = s.supervisor_end(5);
			rounds++;
			if (!end.has_value())
				lost++;
			else
				EXPECT_EQ(end->code, 1);
			// Let the harness end by itself: under the leak checker it
			// is still busy at its exit, and stopping it then costs time.
			EXPECT_TRUE(s.wait_all_ended()) << s.diagnostics();
		}
	}
	EXPECT_EQ(lost, 0) << lost << " of " << rounds << " stops were lost";
}

} // namespace
