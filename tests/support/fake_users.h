// Users and groups that exist only for one test: temporary passwd and group
// files bind-mounted over /etc/passwd and /etc/group inside a private mount
// namespace, so the real system never sees them.  Root only.
#pragma once

#include <string>
#include <vector>

#include "support/e2e.h"

namespace kt {

// passwd(5) and group(5) text, e.g.
//   {"ktuser:x:64123:64123::/home/ktuser:/bin/sh\n",
//    "ktuser:x:64123:\nktextra:x:64124:ktuser\n"}
struct FakeUsers {
	std::string passwd;
	std::string group;
};

// In the calling process: unshare(CLONE_NEWNS) and make every mount
// private, so what follows stays in this process and its descendants.
// Call it in a forked child, never in the test process itself.  Returns
// false with errno set.
bool enter_private_mount_namespace();

// In a process already inside a private mount namespace: writes the files
// into dir and binds them over /etc/passwd and /etc/group, plus an
// nsswitch.conf that sends both databases to those files alone (glibc may
// be set up to ask other sources as well).  Returns false with errno set.
bool bind_fake_users(const FakeUsers &users, const std::string &dir);

// Runs argv (searched along PATH) like run_until_exit, in a child that has
// entered a private mount namespace and bound the users first.
//
// When descendant_statuses is not null, argv runs under the subreaper
// program and run_in_fake_users returns only once argv AND everything it
// left behind have ended (a daemon's detached process, for instance): the
// raw wait statuses of those orphans, in the order they ended, are stored
// there, status is argv's own, and out/err hold all that any of them wrote.
RunResult run_in_fake_users(const FakeUsers &users, const std::vector<std::string> &argv,
                            const RunOptions &opts = {},
                            std::vector<int> *descendant_statuses = nullptr);

} // namespace kt
