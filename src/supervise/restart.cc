/*
 * Decides whether another run follows an ended child, and waits out the delay before it. The
 * decision combines three things in the shared state: the restart flag, the count of restarts used
 * and the exit statuses that mean the work is done. The queries leave the state alone, while the
 * apply functions clear the flag or advance the count. The wait runs its own event loop, so
 * signals and blocked output are still served during it.
 */
#include "supervise/restart.h"

#include <signal.h>
#include <sys/wait.h>

#include <cassert>
#include <cstring>
#include <string>

#include "lifecycle/start_report.h"
#include "lifecycle/terminate.h"
#include "platform/event_queue.h"
#include "relay/listen_child.h"
#include "platform/strtonum.h"
#include "supervise/backoff.h"
#include "supervise/events.h"
#include "supervise/queue.h"

void
kestul_sleep(struct kestul_state *state)
{
	struct kevent event;

	assert(state->pipe_rd == -1);
	assert(state->pipe_wr == -1);
	if (!state->restart_enabled)
		return;

	std::int32_t delay = backoff_next_delay(state);
	// A used-up limit changes only which event is told; the timer is armed and the delay waited
	// either way.
	if (restart_limit_reached(state))
		event_restart_limit(state);
	else
		event_restart_wait(state, delay);
	start_restart_timer(state, delay);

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
		// A break in here leaves only the switch; the loop itself ends when RESTART_TIMER fires.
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
		// Tested before counting. With restart_count 2, the first two calls raise restarts_done to
		// 1 and 2 and leave restarting on; the third finds 2 >= 2 and turns it off. A negative
		// count means no limit.
		if (restart_limit_reached(state))
			state->restart_enabled = false;
		state->restarts_done++;
	}
}

bool
parse_success_exits(const char *list, bool success[EXIT_STATUS_COUNT], const char **errstr)
{
	std::memset(success, 0, EXIT_STATUS_COUNT * sizeof(success[0]));
	// Every entry on its own, an empty one too: "0,,3" and "0," are no
	// lists an admin meant.
	for (const char *entry = list;;) {
		const char *comma = std::strchr(entry, ',');
		std::string number = comma != nullptr ? std::string(entry, comma) : std::string(entry);
		// The upper bound also keeps code a valid index into success.
		long long code = strtonum(number.c_str(), 0, EXIT_STATUS_COUNT - 1, errstr);
		if (*errstr != nullptr)
			return false;
		success[code] = true;
		if (comma == nullptr)
			return true;
		entry = comma + 1;
	}
}

bool
child_end_is_success(const struct kestul_state *state, int wait_status)
{
	if (!WIFEXITED(wait_status))
		return false;
	int code = WEXITSTATUS(wait_status);
	// The WIFEXITED test above must come first: WEXITSTATUS means something only for a normal
	// exit, and its 0 to 255 fits the table.
	return state->report.success_exit_given ? state->report.success_exit[code] : code == 0;
}

bool
restart_limit_reached(const struct kestul_state *state)
{
	return state->restart_count >= 0 && state->restarts_done >= state->restart_count;
}

namespace {

bool
means_done(const struct kestul_state *state, int wait_status)
{
	// Stricter than success alone: without a given list, an exit with 0 is a success but does not
	// stop the restarts.
	return state->report.success_exit_given && child_end_is_success(state, wait_status);
}

} // namespace

bool
restart_follows(const struct kestul_state *state, int wait_status)
{
	return state->restart_enabled && !restart_limit_reached(state) && !means_done(state, wait_status);
}

void
apply_success_exit(struct kestul_state *state, int wait_status)
{
	// Once the flag is cleared a repeated call returns here, so the event is not told twice.
	if (!state->restart_enabled || !means_done(state, wait_status))
		return;
	state->restart_enabled = false;
	event_success_exit(state, WEXITSTATUS(wait_status));
}
