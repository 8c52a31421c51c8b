// The supervising mode: cycles of fork, watch and reap.
#pragma once

#include "config/state.h"

// Writes the supervisor pidfile, opens the event queue and runs the child
// again and again until restarting ends; never returns.
[[noreturn]] void supervise(struct kestul_state *state);

// One cycle: registers the pipe, forks the child and serves its output, the
// signals and the stop's timers until the child has been collected and,
// with -g, its group is empty.  Returns with mode MODE_CHILD_GONE and both
// pipe ends closed.
void kestul_eventloop(struct kestul_state *state);
