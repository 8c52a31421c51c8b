// The wait before a restart, and the limit on restarts.
#pragma once

#include "config/state.h"

// Waits restart_delay seconds (or -B's wait) on a one-shot timer while
// serving SIGHUP and SIGTERM; returns at once when restarting is disabled.
// SIGTERM during the wait shuts the supervisor down.  No pipe may be open.
void kestul_sleep(struct kestul_state *state);

// Counts the restart against restart_count and disables restarting once
// the limit is used up, so -C N gives N + 1 runs.
void apply_restart_limit(struct kestul_state *state);
