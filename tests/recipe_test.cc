// The service recipe in examples/, run for real: the init script starts a
// line-numbering service under kestul, the log is rotated while it writes,
// and the script stops it again.  No line may be lost or written twice, and
// nothing may be left running.
#include <algorithm>
#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/e2e.h"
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

class Recipe : public testing::Test {
protected:
	void SetUp() override
	{
		// The variables the script takes from the environment, pointing
		// into our directory; one of them comes through its defaults file.
		kt::write_file(dir_ / "defaults", "STOP_TIMEOUT=20\n");
		opts_.env = {"NAME=ktsvc",
		             "COMMAND=" + kt::test_program("numbered_lines") + " 0.005",
		             "PIDDIR=" + (dir_ / "run"),
		             "LOGFILE=" + log(),
		             "KESTUL=" + kt::kestul_binary(),
		             "DEFAULTS=" + (dir_ / "defaults")};
	}

	void TearDown() override
	{
		// Whatever a failed run left behind.
		for (const char *name : {"run/ktsvc.pid", "run/ktsvc.child.pid"})
			kt::kill_and_wait(kt::read_pid_file(dir_ / name));
	}

	kt::RunResult script(const std::string &action)
	{
		return kt::run({"/bin/sh", kt::source_file("examples/kestul-service.init"), action}, opts_);
	}

	std::string log() const { return dir_ / "ktsvc.log"; }

	// Moves the log away and has the supervisor reopen it: through
	// logrotate with the shipped configuration where logrotate is
	// installed, by hand otherwise.
	void rotate()
	{
		std::string logrotate = kt::find_program("logrotate");
		if (logrotate.empty()) {
			ASSERT_EQ(std::rename(log().c_str(), (log() + ".1").c_str()), 0);
			auto r = script("reload");
			ASSERT_EQ(r.exit_code(), 0) << r.out << r.err;
			return;
		}
		std::string conf = kt::read_file(kt::source_file("examples/kestul-service.logrotate"));
		conf = replace_all(conf, "/var/log/myservice.log", log());
		conf = replace_all(conf, "/etc/init.d/myservice",
		                   "/bin/sh " + kt::source_file("examples/kestul-service.init"));
		kt::write_file(dir_ / "logrotate.conf", conf);
		auto r = kt::run({logrotate, "-f", "-s", dir_ / "logrotate.state", dir_ / "logrotate.conf"},
		                 opts_);
		ASSERT_EQ(r.exit_code(), 0) << r.out << r.err;
		ASSERT_TRUE(kt::file_exists(log() + ".1")) << "logrotate did not rotate\n" << r.out << r.err;
	}

	kt::TempDir dir_;
	kt::RunOptions opts_;
};

TEST_F(Recipe, StartRotateStopLosesNoLineAndLeavesNothingRunning)
{
	auto r = script("start");
	ASSERT_EQ(r.exit_code(), 0) << r.out << r.err;
	pid_t supervisor = kt::read_pid_file(dir_ / "run/ktsvc.pid");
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

	ASSERT_TRUE(kt::wait_until([&] { return count_lines(log()) >= 20; }));
	rotate();
	ASSERT_TRUE(kt::wait_until([&] { return count_lines(log()) >= 20; }))
	    << "nothing reached the new log";

	r = script("stop");
	EXPECT_EQ(r.exit_code(), 0) << r.out << r.err;
	EXPECT_FALSE(kt::file_exists(dir_ / "run/ktsvc.pid"));
	EXPECT_FALSE(kt::file_exists(dir_ / "run/ktsvc.child.pid"));
	EXPECT_FALSE(kt::process_alive(supervisor));
	EXPECT_TRUE(kt::wait_until([&] { return !kt::process_alive(child); }));
	r = script("status");
	EXPECT_EQ(r.exit_code(), 3) << r.out;

	// The service numbered its lines from 0; the old file and the new one
	// together hold every number once, in order, each on a whole line.
	std::string old_part = kt::read_file(log() + ".1");
	std::string new_part = kt::read_file(log());
	ASSERT_FALSE(old_part.empty());
	ASSERT_FALSE(new_part.empty());
	EXPECT_EQ(new_part.back(), '\n');
	std::istringstream lines(old_part + new_part);
	int expected = 0;
	for (std::string line; std::getline(lines, line); expected++)
		ASSERT_EQ(line, "line " + std::to_string(expected))
		    << "old file ends with: " << old_part.substr(old_part.size() > 40 ? old_part.size() - 40 : 0);
	EXPECT_GT(expected, 40);
}

TEST_F(Recipe, ReloadAndStopOfAStoppedServiceSayItIsNotRunning)
{
	auto r = script("status");
	EXPECT_EQ(r.exit_code(), 3);
	r = script("reload");
	EXPECT_EQ(r.exit_code(), 7);
	r = script("stop");
	EXPECT_EQ(r.exit_code(), 0);
	EXPECT_NE(r.out.find("not running"), std::string::npos) << r.out;
	r = script("bogus");
	EXPECT_EQ(r.exit_code(), 2);
	EXPECT_NE(r.err.find("usage:"), std::string::npos);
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
