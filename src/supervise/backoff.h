// -B: restarts that back off while the child keeps ending early.
#pragma once

#include <cstdint>

#include "config/state.h"

// The wait before a restart.  Without a backoff (0) it is always the
// restart delay.  With one, a run that lasted backoff seconds or more, and
// the first run to end, are followed by the restart delay; after that each
// run that ended sooner doubles the previous wait, up to backoff.
std::int32_t backoff_delay(std::int32_t restart_delay, std::int32_t backoff,
    std::int32_t previous, bool ran_long);

// Notes when the cycle's child is forked.
void backoff_child_started(struct kestul_state *state);

// The wait before the next restart for the child that has just ended,
// remembered for the one after.
std::int32_t backoff_next_delay(struct kestul_state *state);
