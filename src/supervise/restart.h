// The wait before a restart, and what ends the restarts: the limit, and the
// exit statuses that mean the command's work is done.
#pragma once

#include "config/state.h"

// -x: a comma-separated list of exit statuses, 0 to 255, into success (every
// other entry false).  Returns false with *errstr set, as strtonum gives it,
// when an entry is not a decimal in bounds; success is then undefined.
bool parse_success_exits(const char *list, bool success[EXIT_STATUS_COUNT], const char **errstr);

// Whether the wait status of an ended child is a success: an exit with a
// status of -x's list, or 0 when -x was not given.  An end by a signal is
// none.
bool child_end_is_success(const struct kestul_state *state, int wait_status);

// Whether the restart limit (-C) leaves no further run once the current wait
// is over.
bool restart_limit_reached(const struct kestul_state *state);

// Whether another run follows a child that ended with wait_status, as far as
// it is known at its end (a SIGTERM may still come).
bool restart_follows(const struct kestul_state *state, int wait_status);

// Once the child has ended with wait_status: with restarting on and an exit
// that -x calls done, turns restarting off and says so.  The supervisor then
// ends with the cycle, without a wait: there is nothing to wait for.
void apply_success_exit(struct kestul_state *state, int wait_status);

// Waits restart_delay seconds (or -B's wait) on a one-shot timer while
// serving SIGHUP and SIGTERM; returns at once when restarting is disabled.
// SIGTERM during the wait shuts the supervisor down.  No pipe may be open.
void kestul_sleep(struct kestul_state *state);

// Counts the restart against restart_count and disables restarting once
// the limit is used up, so -C N gives N + 1 runs.
void apply_restart_limit(struct kestul_state *state);
