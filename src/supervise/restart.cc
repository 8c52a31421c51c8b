#include "supervise/restart.h"

#include <signal.h>

#include <cassert>

#include "lifecycle/start_report.h"
#include "lifecycle/terminate.h"
#include "platform/event_queue.h"
#include "relay/listen_child.h"
#include "supervise/backoff.h"
#include "supervise/queue.h"

void
kestul_sleep(struct kestul_state *state)
{
	struct kevent event;

	assert(state->pipe_rd == -1);
	assert(state->pipe_wr == -1);
	if (!state->restart_enabled)
		return;

	start_restart_timer(state, backoff_next_delay(state));

	for (;;) {
		if (wait_event(state, &event) == -1)
			supervisor_err(state, "kevent");
		// A supervisor line may wait for a full sink in the wait too.
		if (event.filter == EVFILT_WRITE) {
			relay_writable(state, static_cast<int>(event.ident));
			continue;
		}
		assert(event.filter == EVFILT_TIMER || event.filter == EVFILT_SIGNAL);
		if (event.filter == EVFILT_TIMER) {
			// A stop timer of the cycle before has nothing left to do.
			if (event.ident == RESTART_TIMER)
				break;
			continue;
		}
		switch (event.ident) {
		case SIGHUP:
			serve_sighup(state);
			break;
		case SIGTERM:
			state->restart_enabled = false;
			kestul_terminate(state);
		default:
			break;
		}
	}
	assert(state->restart_enabled);
}

void
apply_restart_limit(struct kestul_state *state)
{
	if (state->restart_enabled && state->restart_count >= 0) {
		if (state->restarts_done >= state->restart_count)
			state->restart_enabled = false;
		state->restarts_done++;
	}
}
