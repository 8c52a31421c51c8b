// The helpers that start the programs under test must hand each one the
// same clean start, however many ran before it in the same test process.
#include <gtest/gtest.h>

#include <string>

#include "support/e2e.h"
#include "support/procfs.h"

namespace {

// The SigIgn mask a program started by runner sees for itself.
template <typename Runner>
std::string ignored_by_a_run(Runner runner)
{
	kt::RunResult r = runner({"grep", "^SigIgn:", "/proc/self/status"}, {});
	EXPECT_EQ(r.exit_code(), 0) << r.err;
	auto tab = r.out.find('\t');
	return tab == std::string::npos ? "" : r.out.substr(tab + 1, 16);
}

// The first run makes the test process ignore SIGPIPE, for its own writes
// to the program's standard input; no later run may inherit that.
TEST(KtRun, EveryRunStartsWithNoSignalIgnored)
{
	struct {
		const char *name;
		kt::RunResult (*runner)(const std::vector<std::string> &, const kt::RunOptions &);
	} runners[] = {
		{"run", kt::run},
		{"run_until_exit", kt::run_until_exit},
	};
	for (const auto &c : runners) {
		SCOPED_TRACE(c.name);
		for (int run = 1; run <= 2; run++) {
			SCOPED_TRACE("run " + std::to_string(run));
			std::string ignored = ignored_by_a_run(c.runner);
			ASSERT_EQ(ignored.size(), 16u);
			EXPECT_EQ(ignored, kt::sigset_hex({})) << "SIGPIPE is bit 13";
		}
	}
}

} // namespace
