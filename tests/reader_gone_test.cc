// A reader of the relayed output that goes away must not take the
// supervisor with it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "support/e2e.h"
#include "support/reaper.h"

namespace {

TEST(ReaderGone, SupervisorOutlivesAClosedStandardOutputAndStopsCleanly)
{
	kt::TempDir dir;
	// Declared after the directory, so that whatever a failed assertion
	// leaves running is killed before the directory goes.
	kt::Reaper reaper;
	std::string sup = dir / "sup.pid", child = dir / "child.pid";
	// head takes the first line and quits; every later chunk meets EPIPE.
	std::string script = kt::kestul_binary() + " -r -P " + sup + " -p " + child +
	    " -- /bin/sh -c 'grep SigIgn /proc/$$/status >" + (dir / "ign") +
	    "; while :; do echo x; sleep 0.02; done' | head -n 1 >/dev/null";
	auto status = reaper.status_of(reaper.spawn({"/bin/sh", "-c", script}), 30);
	ASSERT_TRUE(status.has_value()) << "the invoking shell still runs";
	EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << kt::describe_status(*status);
	pid_t supervisor = kt::read_pid_file(sup);
	ASSERT_GT(supervisor, 0);
	usleep(300000);
	EXPECT_TRUE(kt::process_alive(supervisor));
	// The command still gets the default: nothing of ours leaks into it.
	std::string ign = kt::read_file(dir / "ign");
	ASSERT_FALSE(ign.empty());
	unsigned long long mask = std::stoull(ign.substr(ign.find(':') + 1), nullptr, 16);
	EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << ign;

	kill(supervisor, SIGTERM);
	EXPECT_TRUE(kt::wait_until([&] { return !kt::file_exists(sup) && !kt::file_exists(child); }));
}

} // namespace
