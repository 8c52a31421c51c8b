// oom_protect and oom_unprotect against the kernel's real rules, in forked
// children so the test process keeps its own score.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/oom_protect.h"
#include "support/child.h"
#include "support/e2e.h"
#include "support/reaper.h"

namespace {

int
read_score()
{
	return std::atoi(kt::read_file("/proc/self/oom_score_adj").c_str());
}

bool
write_score(int value)
{
	int fd = open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
	if (fd == -1)
		return false;
	std::string s = std::to_string(value);
	bool ok = write(fd, s.data(), s.size()) == static_cast<ssize_t>(s.size());
	close(fd);
	return ok;
}

// Runs fn in a forked child and returns the int it computed.
template <typename F>
int
in_child(F fn)
{
	kt::ChildResult r = kt::run_in_child([&] { return std::to_string(fn()); });
	return r.ok() && !r.report.empty() ? std::atoi(r.report.c_str()) : -9999;
}

// The lowest value the kernel accepts, found the slow way: every value
// from -1000 up until one is taken.
int
lowest_accepted()
{
	for (int v = -1000; v <= 1000; v++)
		if (write_score(v))
			return v;
	return 9999;
}

struct oom_figures {
	int initial, raised, lowest, protected_value, unprotected, again;
};

} // namespace

TEST(OomProtect, LowersToTheKernelsFloorAndChildGetsTheOldValueBack)
{
	kt::ChildResult r = kt::run_in_child([] {
		oom_figures f;
		f.initial = read_score();
		// Raising is always allowed, and leaves room to come down.
		f.raised = f.initial < 1000 ? (f.initial + 1001) / 2 : 1000;
		if (!write_score(f.raised))
			return std::string("raising refused");
		f.lowest = in_child(lowest_accepted);
		oom_protect();
		f.protected_value = read_score();
		f.unprotected = in_child([] { oom_unprotect(); return read_score(); });
		// A second call finds nothing more to lower and keeps the value
		// the first one started from.
		oom_protect();
		f.again = in_child([] { oom_unprotect(); return read_score(); });
		return std::string(reinterpret_cast<const char *>(&f), sizeof(f));
	});
	ASSERT_EQ(r.report.size(), sizeof(oom_figures))
	    << r.report << " [" << kt::describe_status(r.status) << "] " << r.err;
	oom_figures f;
	std::memcpy(&f, r.report.data(), sizeof(f));

	std::printf("oom_score_adj: initial %d, raised %d, lowest accepted %d, "
	            "after oom_protect %d, in a child after oom_unprotect %d\n",
	            f.initial, f.raised, f.lowest, f.protected_value, f.unprotected);
	EXPECT_LE(f.lowest, f.initial) << "the test process's own value was accepted once";
	EXPECT_EQ(f.protected_value, f.lowest);
	EXPECT_EQ(f.unprotected, f.raised);
	EXPECT_EQ(f.again, f.raised);
}

TEST(OomProtect, UnprotectWithoutProtectChangesNothing)
{
	int v = in_child([] {
		if (!write_score(read_score() < 1000 ? read_score() + 1 : 1000))
			return -9999;
		int before = read_score();
		oom_unprotect();
		return read_score() - before;
	});
	EXPECT_EQ(v, 0);
}
