// -B: a child that keeps ending early is restarted after longer and longer
// waits; one that ran long enough is restarted after the usual delay.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "supervise/backoff.h"
#include "support/supervision.h"

namespace {

using kt::Supervision;

TEST(Backoff, DelayArithmetic)
{
	struct row {
		std::int32_t delay, backoff, previous;
		bool ran_long;
		std::int32_t expected;
	};
	const row rows[] = {
	    {1, 0, 0, false, 1},   // no -B: always the delay
	    {5, 0, 40, false, 5},
	    {1, 60, 0, false, 1},  // the first wait is the delay
	    {1, 60, 1, false, 2},
	    {1, 60, 16, false, 32},
	    {1, 60, 32, false, 60}, // never past -B
	    {1, 60, 60, false, 60},
	    {1, 60, 60, true, 1},   // a long run starts over
	    {3, 10, 3, false, 6},
	    {3, 10, 6, false, 10},
	    {3, 10, 10, true, 3},
	    {5, 5, 5, false, 5},    // -B equal to -R: a fixed delay
	    {31536000, 31536000, 31536000, false, 31536000},
	    {1, 31536000, 31536000, false, 31536000}, // no overflow at the top
	};
	for (const row &r : rows) {
		SCOPED_TRACE(testing::Message() << "-R " << r.delay << " -B " << r.backoff
		                                << " previous " << r.previous
		                                << (r.ran_long ? " long run" : " short run"));
		EXPECT_EQ(backoff_delay(r.delay, r.backoff, r.previous, r.ran_long), r.expected);
	}
}

// The wait between the end of each run and the start of the next, from the
// probe's own reports at its start and its end.
std::vector<double>
gaps(const Supervision &s, const std::string &ends)
{
	auto starts = s.runs();
	auto stops = kt::parse_runs(kt::read_file(ends));
	std::vector<double> g;
	for (std::size_t i = 1; i < starts.size() && i - 1 < stops.size(); i++)
		g.push_back(starts[i].t - stops[i - 1].t);
	return g;
}

void
expect_gaps(const std::vector<double> &got, const std::vector<double> &expected)
{
	ASSERT_EQ(got.size(), expected.size());
	for (std::size_t i = 0; i < got.size(); i++) {
		std::printf("gap %zu: %.3f s (delay %.0f s)\n", i + 1, got[i], expected[i]);
		// Whole seconds on the timer; some slack for a loaded machine, but
		// less than the step to the next delay.
		EXPECT_GE(got[i], expected[i] - 0.05) << "gap " << i + 1;
		EXPECT_LE(got[i], expected[i] + 0.75) << "gap " << i + 1;
	}
}

TEST(Backoff, ACommandThatFailsAtOnceWaitsLongerEachTimeUpToTheBackoff)
{
	Supervision s;
	std::string ends = s / "ends";
	s.start({"-r", "-B", "4", "-C", "4", "-P", s.supervisor_pidfile()},
	    {"report", s.runs_file(), "report", ends, "exit", "1"});
	EXPECT_EQ(s.invoker_status(), 0);
	auto end = s.ordinary_end(30);
	ASSERT_TRUE(end.has_value()) << s.diagnostics();
	expect_gaps(gaps(s, ends), {1, 2, 4, 4});
	// The last run is followed by one more wait, as without -B.
	auto stops = kt::parse_runs(kt::read_file(ends));
	ASSERT_FALSE(stops.empty());
	EXPECT_GE(end->t - stops.back().t, 4 - 0.05);
}

TEST(Backoff, ARunAsLongAsTheBackoffStartsOverAtTheDelay)
{
	Supervision s;
	std::string ends = s / "ends", go = s / "go";
	// Every run waits for the file go: while it exists, runs end at once.
	kt::write_file(go, "");
	s.start({"-r", "-B", "2", "-C", "4", "-P", s.supervisor_pidfile()},
	    {"report", s.runs_file(), "wait-file", go, "report", ends});
	ASSERT_TRUE(kt::wait_until([&] { return kt::parse_runs(kt::read_file(ends)).size() >= 2; }))
	    << s.diagnostics();
	// The third run starts two seconds after the second and is held for
	// longer than the backoff.
	ASSERT_EQ(unlink(go.c_str()), 0);
	ASSERT_TRUE(s.wait_runs(3, 10)) << s.diagnostics();
	usleep(2500000);
	kt::write_file(go, "");
	ASSERT_TRUE(s.ordinary_end(30).has_value()) << s.diagnostics();
	// 1 and 2 after the short runs, 1 after the long one, then 2 again.
	expect_gaps(gaps(s, ends), {1, 2, 1, 2});
}

} // namespace
