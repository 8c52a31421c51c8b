// Collecting the child after SIGCHLD.
#pragma once

#include "config/state.h"

// Collects every ended child.  When the current child is among them,
// delivers what it left in the pipe and ends the cycle (MODE_CHILD_GONE).
void reap_child(struct kestul_state *state);
