#include "supervise/backoff.h"

#include <time.h>

#include <algorithm>

std::int32_t
backoff_delay(std::int32_t restart_delay, std::int32_t backoff, std::int32_t previous,
    bool ran_long)
{
	if (backoff == 0 || ran_long || previous == 0)
		return restart_delay;
	// Both at most 31536000: the double cannot overflow.
	return std::min(2 * previous, backoff);
}

void
backoff_child_started(struct kestul_state *state)
{
	// Monotonic: setting the clock must not make a crash loop look healthy.
	clock_gettime(CLOCK_MONOTONIC, &state->child_started);
}

std::int32_t
backoff_next_delay(struct kestul_state *state)
{
	struct timespec now;

	if (state->restart_backoff == 0)
		return state->restart_delay;
	clock_gettime(CLOCK_MONOTONIC, &now);
	// The nanoseconds only add: a run of N s and more has N whole seconds.
	bool ran_long = now.tv_sec - state->child_started.tv_sec -
	    (now.tv_nsec < state->child_started.tv_nsec ? 1 : 0) >= state->restart_backoff;
	state->backoff_previous = backoff_delay(state->restart_delay, state->restart_backoff,
	    state->backoff_previous, ran_long);
	return state->backoff_previous;
}
