// ctest names the tests that skipped but not why; cmake/skip_reasons.awk,
// run by ctest after the tests, prints each one's reason from ctest's log.
#include <string>

#include <gtest/gtest.h>

#include "support/e2e.h"
#include "support/tools.h"

namespace {

// Two tests of a log as ctest writes it: one that passed, one that skipped
// with a reason of two lines.
constexpr char LOG[] =
	"1/2 Testing: A.Passes\n"
	"[ RUN      ] A.Passes\n"
	"[       OK ] A.Passes (0 ms)\n"
	"2/2 Testing: B.Skips\n"
	"[ RUN      ] B.Skips\n"
	"/src/b_test.cc:12: Skipped\n"
	"tool is not installed\n"
	"(Debian package tool)\n"
	"\n"
	"[  SKIPPED ] B.Skips (0 ms)\n"
	"[  SKIPPED ] 1 test, listed below:\n"
	"[  SKIPPED ] B.Skips\n";

kt::RunResult
skip_reasons(const kt::TempDir &dir)
{
	return kt::run({"awk", "-v", "dir=" + dir.path(), "-f", kt::source_file("cmake/skip_reasons.awk")});
}

TEST(SkipReasons, PrintsEachSkippedTestWithItsReason)
{
	const std::string expected =
		"Why tests were skipped:\n"
		"\tB.Skips: tool is not installed (Debian package tool)\n";
	kt::TempDir dir;
	// After the run ctest has renamed its log; during the run, when it
	// calls the script, the log still has its temporary name.
	kt::write_file(dir / "LastTest.log", LOG);
	auto r = skip_reasons(dir);
	EXPECT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_EQ(r.out, expected);
	kt::write_file(dir / "LastTest.log", "[ RUN      ] A.Old\n[       OK ] A.Old (0 ms)\n");
	kt::write_file(dir / "LastTest.log.tmp", LOG);
	r = skip_reasons(dir);
	EXPECT_EQ(r.out, expected);
}

TEST(SkipReasons, SaysNothingWhenNothingSkipped)
{
	kt::TempDir dir;
	kt::write_file(dir / "LastTest.log", "[ RUN      ] A.Passes\n[       OK ] A.Passes (0 ms)\n");
	auto r = skip_reasons(dir);
	EXPECT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_EQ(r.out + r.err, "");
}

} // namespace
