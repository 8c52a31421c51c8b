/*
 * Checks that setusercontext either turns a process into the given user for good or fails with the
 * expected errno. The switching happens in a forked child through in_child, because a process that
 * has given up root can't take it back for the next test. The child packs its results into one
 * string, which the parent compares whole, so an unexpected extra or a setup failure shows up in
 * the mismatch. The two tests that switch users need root and skip without it.
 */
#include "platform/user_context.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/e2e.h"
#include "support/fake_users.h"

namespace {

constexpr uid_t FAKE_UID = 64123;
constexpr gid_t FAKE_GID = 64123;
constexpr gid_t FAKE_EXTRA_GID = 64124;

// ktuser should end up with groups 64123 (primary) and 64124 (listed as a member of ktextra).
// ktunrelated lists only ktother, so 64126 in a result would mean a wrong group lookup.
const kt::FakeUsers FAKE_USERS = {
	"ktuser:x:64123:64123::/home/ktuser:/bin/sh\n"
	"ktother:x:64125:64125::/home/ktother:/bin/sh\n",
	"ktuser:x:64123:\n"
	"ktextra:x:64124:ktuser\n"
	"ktunrelated:x:64126:ktother\n",
};

struct passwd fake_passwd(const char *name, uid_t uid, gid_t gid)
{
	// The braces zero the fields not set below. The casts are needed because passwd holds
	// non-const pointers; they point at literals, so nothing may write through them.
	struct passwd pw {};
	pw.pw_name = const_cast<char *>(name);
	pw.pw_passwd = const_cast<char *>("x");
	pw.pw_uid = uid;
	pw.pw_gid = gid;
	pw.pw_dir = const_cast<char *>("/nonexistent");
	pw.pw_shell = const_cast<char *>("/bin/sh");
	return pw;
}

// What the calling process is, in one comparable line.
std::string identity()
{
	uid_t ru, eu, su;
	gid_t rg, eg, sg;
	getresuid(&ru, &eu, &su);
	getresgid(&rg, &eg, &sg);
	// With more than 64 groups getgroups returns -1 and the list comes out empty. Sorting makes
	// the text independent of the order the kernel reports.
	std::vector<gid_t> groups(64);
	int n = getgroups(static_cast<int>(groups.size()), groups.data());
	groups.resize(n > 0 ? n : 0);
	std::sort(groups.begin(), groups.end());
	std::string s = "uid=" + std::to_string(ru) + "," + std::to_string(eu) + "," +
	                std::to_string(su) + " gid=" + std::to_string(rg) + "," +
	                std::to_string(eg) + "," + std::to_string(sg) + " groups=";
	for (size_t i = 0; i < groups.size(); i++)
		s += (i ? "," : "") + std::to_string(groups[i]);
	return s;
}

// Runs fn in a forked child, among the fake users when asked, so the test
// process keeps its identity and the real /etc stays untouched; returns the
// text fn produced, or a description of how the child failed.
std::string in_child(const std::function<std::string()> &fn, bool fake_users = true)
{
	kt::TempDir dir;
	kt::ChildResult r = kt::run_in_child([&] {
		if (fake_users && (!kt::enter_private_mount_namespace() ||
		                   !kt::bind_fake_users(FAKE_USERS, dir.path())))
			return std::string("setup failed: ") + strerror(errno);
		return fn();
	});
	if (!r.ok())
		r.report += " [child status " + std::to_string(r.status) + "] " + r.err;
	return r.report;
}

std::string call(login_cap_t *lc, const struct passwd *pw, uid_t uid, unsigned flags)
{
	// Cleared first so that a failure which sets no errno shows as 0, not as a stale value. On
	// success errno is meaningless and is reported as 0.
	errno = 0;
	int r = setusercontext(lc, pw, uid, flags);
	return "r=" + std::to_string(r) + " errno=" + std::to_string(r == 0 ? 0 : errno);
}

TEST(SetUserContext, TakesOnExactlyTheUsersIdentityForGood)
{
	if (!kt::is_root())
		GTEST_SKIP() << "needs root: switches to a fake user in a private mount namespace";
	std::string got = in_child([] {
		struct passwd pw = fake_passwd("ktuser", FAKE_UID, FAKE_GID);
		std::string s = call(nullptr, &pw, pw.pw_uid, LOGIN_SETALL);
		s += " " + identity();
		// Each attempt adds text only if it succeeds, so the expected string, which ends at the
		// groups, also proves that no way back was left.
		s += setuid(0) == 0 ? " regained root by setuid" : "";
		s += setreuid(static_cast<uid_t>(-1), 0) == 0 ? " regained root by setreuid" : "";
		s += setgroups(0, nullptr) == 0 ? " could drop its groups" : "";
		return s;
	});
	EXPECT_EQ(got, "r=0 errno=0 uid=64123,64123,64123 gid=64123,64123,64123 groups=" +
	                       std::to_string(FAKE_GID) + "," + std::to_string(FAKE_EXTRA_GID));
}

TEST(SetUserContext, FailsWithoutThePrivilegeToSwitch)
{
	if (!kt::is_root())
		GTEST_SKIP() << "needs root: switches to a fake user in a private mount namespace";
	std::string got = in_child([] {
		struct passwd user = fake_passwd("ktuser", FAKE_UID, FAKE_GID);
		struct passwd other = fake_passwd("ktother", 64125, 64125);
		if (setusercontext(nullptr, &user, user.pw_uid, LOGIN_SETALL) != 0)
			return std::string("first switch failed");
		// The first switch gave up root, so this one must fail with EPERM and leave ktuser's ids
		// and groups as they were.
		std::string s = call(nullptr, &other, other.pw_uid, LOGIN_SETALL);
		return s + " " + identity();
	});
	EXPECT_EQ(got, "r=-1 errno=" + std::to_string(EPERM) +
	                       " uid=64123,64123,64123 gid=64123,64123,64123 groups=64123,64124");
}

// Passing false to in_child leaves out the mount namespace, so this test needs no root.
TEST(SetUserContext, RejectsWhatLinuxCannotApplyBeforeChangingAnything)
{
	// Run apart all the same: a fault here would cost the test process root.
	std::string got = in_child([] {
		std::string before = identity();
		struct passwd pw = fake_passwd("ktuser", FAKE_UID, FAKE_GID);
		// Only its address is used, as a non-null login class.
		int fake_class;
		std::string s = call(reinterpret_cast<login_cap_t *>(&fake_class), &pw, pw.pw_uid,
		                     LOGIN_SETALL);
		s += " " + call(nullptr, &pw, pw.pw_uid, LOGIN_SETALL | 0x800);
		s += " " + call(nullptr, nullptr, 0, LOGIN_SETALL);
		s += identity() == before ? "" : " identity changed";
		return s;
	}, false);
	const std::string einval = "r=-1 errno=" + std::to_string(EINVAL);
	EXPECT_EQ(got, einval + " " + einval + " " + einval);
}

} // namespace
