#include "platform/user_context.h"

#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

// A list of group ids on the heap; ids is null until the first fill.
struct gid_list {
	gid_t *ids;
	int n;
};

bool
gid_list_resize(gid_list *list, int n)
{
	void *ids = std::realloc(list->ids, sizeof(gid_t) * static_cast<size_t>(n > 0 ? n : 1));
	if (ids == nullptr)
		return false;
	list->ids = static_cast<gid_t *>(ids);
	list->n = n;
	return true;
}

// The groups the database gives the user, as initgroups sets them.
bool
expected_groups(const struct passwd *pwd, gid_list *groups)
{
	int n = 16;
	for (;;) {
		if (!gid_list_resize(groups, n))
			return false;
		int want = n;
		if (getgrouplist(pwd->pw_name, pwd->pw_gid, groups->ids, &want) >= 0) {
			groups->n = want;
			return true;
		}
		if (want <= n)
			return false;
		n = want;
	}
}

bool
current_groups(gid_list *groups)
{
	int n = getgroups(0, nullptr);
	if (n < 0 || !gid_list_resize(groups, n))
		return false;
	n = getgroups(n, groups->ids);
	if (n < 0)
		return false;
	groups->n = n;
	return true;
}

int
compare_gids(const void *a, const void *b)
{
	gid_t x = *static_cast<const gid_t *>(a);
	gid_t y = *static_cast<const gid_t *>(b);
	return x < y ? -1 : x > y;
}

// Sorts the list and drops repeated ids.
void
normalize_groups(gid_list *groups)
{
	std::qsort(groups->ids, static_cast<size_t>(groups->n), sizeof(gid_t), compare_gids);
	int kept = 0;
	for (int i = 0; i < groups->n; i++)
		if (kept == 0 || groups->ids[kept - 1] != groups->ids[i])
			groups->ids[kept++] = groups->ids[i];
	groups->n = kept;
}

bool
same_groups(gid_list *a, gid_list *b)
{
	normalize_groups(a);
	normalize_groups(b);
	if (a->n != b->n)
		return false;
	for (int i = 0; i < a->n; i++)
		if (a->ids[i] != b->ids[i])
			return false;
	return true;
}

// Fail safe: after the switch, every id must be the target and, for an
// ordinary user, the way back to root must be shut.
bool
identity_is(const struct passwd *pwd, uid_t uid, gid_list *groups)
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
	gid_list have = {nullptr, 0};
	bool same = current_groups(&have) && same_groups(groups, &have);
	std::free(have.ids);
	return same;
}

// The switch itself; groups is the list expected_groups gave.
int
switch_user(const struct passwd *pwd, uid_t uid, gid_list *groups)
{
	// Groups first, then the group id, then the user id: each later step
	// takes away the privilege the earlier ones need.  The res forms
	// change the saved ids too, so nothing can be switched back.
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
	gid_list groups = {nullptr, 0};
	int result = -1;
	if (!expected_groups(pwd, &groups))
		errno = EINVAL;
	else
		result = switch_user(pwd, uid, &groups);
	int saved = errno;
	std::free(groups.ids);
	errno = saved;
	return result;
}

struct passwd *
user_by_name_or_id(const char *name)
{
	struct passwd *pw = getpwnam(name);
	if (pw != nullptr || *name == '\0')
		return pw;
	// Digits only: strtoul would also take blanks, a sign, and wrap.
	uid_t uid = 0;
	for (const char *p = name; *p != '\0'; p++) {
		if (*p < '0' || *p > '9')
			return nullptr;
		uid_t next = uid * 10 + static_cast<uid_t>(*p - '0');
		// (uid_t)-1 is no user: chown(2) reads it as "leave alone".
		if (next / 10 != uid || next == static_cast<uid_t>(-1))
			return nullptr;
		uid = next;
	}
	return getpwuid(uid);
}
