#include "platform/user_context.h"

#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace {

// The groups the database gives the user, as initgroups sets them.
bool
expected_groups(const struct passwd *pwd, std::vector<gid_t> *groups)
{
	int n = 16;
	for (;;) {
		groups->resize(n);
		int want = n;
		if (getgrouplist(pwd->pw_name, pwd->pw_gid, groups->data(), &want) >= 0) {
			groups->resize(want);
			return true;
		}
		if (want <= n)
			return false;
		n = want;
	}
}

bool
current_groups(std::vector<gid_t> *groups)
{
	int n = getgroups(0, nullptr);
	if (n < 0)
		return false;
	groups->resize(n);
	n = getgroups(n, groups->data());
	if (n < 0)
		return false;
	groups->resize(n);
	return true;
}

bool
same_groups(std::vector<gid_t> a, std::vector<gid_t> b)
{
	std::sort(a.begin(), a.end());
	a.erase(std::unique(a.begin(), a.end()), a.end());
	std::sort(b.begin(), b.end());
	b.erase(std::unique(b.begin(), b.end()), b.end());
	return a == b;
}

// Fail safe: after the switch, every id must be the target and, for an
// ordinary user, the way back to root must be shut.
bool
identity_is(const struct passwd *pwd, uid_t uid, const std::vector<gid_t> &groups)
{
	uid_t ru, eu, su;
	gid_t rg, eg, sg;
	if (getresuid(&ru, &eu, &su) != 0 || getresgid(&rg, &eg, &sg) != 0)
		return false;
	if (ru != uid || eu != uid || su != uid)
		return false;
	if (rg != pwd->pw_gid || eg != pwd->pw_gid || sg != pwd->pw_gid)
		return false;
	if (uid != 0 && (setuid(0) == 0 || setreuid(static_cast<uid_t>(-1), 0) == 0))
		return false;
	std::vector<gid_t> have;
	return current_groups(&have) && same_groups(groups, have);
}

} // namespace

int
setusercontext(login_cap_t *lc, const struct passwd *pwd, uid_t uid,
                   unsigned flags)
{
	if (lc != nullptr || pwd == nullptr || pwd->pw_name == nullptr ||
	    (flags & ~LOGIN_SETALL) != 0) {
		errno = EINVAL;
		return -1;
	}
	if (flags == 0)
		return 0;
	// Groups first, then the group id, then the user id: each later step
	// takes away the privilege the earlier ones need.  The res forms
	// change the saved ids too, so nothing can be switched back.
	std::vector<gid_t> groups;
	if (!expected_groups(pwd, &groups)) {
		errno = EINVAL;
		return -1;
	}
	if (initgroups(pwd->pw_name, pwd->pw_gid) != 0)
		return -1;
	if (setresgid(pwd->pw_gid, pwd->pw_gid, pwd->pw_gid) != 0)
		return -1;
	if (setresuid(uid, uid, uid) != 0)
		return -1;
	if (!identity_is(pwd, uid, groups)) {
		errno = EPERM;
		return -1;
	}
	return 0;
}
