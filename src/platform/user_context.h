// Taking on another user's identity.  Linux has no login classes: only the
// identity (supplementary groups, group id, user id) is applied.
#pragma once

#include <pwd.h>
#include <sys/types.h>

struct login_cap;
typedef struct login_cap login_cap_t;

inline constexpr unsigned LOGIN_SETALL = 0x7ff;

// Applies pwd's supplementary groups, group id and user id, in that order,
// each step checked.  Fails (-1, errno set) when any step fails or when root
// could be regained afterwards, or when the groups in effect are not the
// user's.  lc must be null (EINVAL otherwise).  Any flag within LOGIN_SETALL
// applies the whole identity; 0 applies nothing; other bits are EINVAL.
// Returns 0 on success.
int setusercontext(login_cap_t *lc, const struct passwd *pwd, uid_t uid,
                   unsigned flags);

// The password entry of the user named name or, when no user has that name
// and name is a decimal number, of the user with that id, as chown(1) takes
// its owner.  Null when there is none (errno as getpwnam(3) and getpwuid(3)
// leave it).
struct passwd *user_by_name_or_id(const char *name);
