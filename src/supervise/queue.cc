/*
 * Feeds signals, readable descriptors and timers into one kernel queue, from which the supervisor
 * takes a single event per wait. The queue descriptor lives in the shared state, so opening it
 * comes before any registration or wait. Registration failures end in supervisor_err, so callers
 * get no result to check. SIGHUP handling is here too, because more than one loop needs it.
 */
#include "supervise/queue.h"

#include <signal.h>

#include <cerrno>

#include "lifecycle/start_report.h"
#include "platform/event_queue.h"
#include "relay/listen_child.h"
#include "relay/output.h"
#include "supervise/events.h"

void
open_event_queue(struct kestul_state *state)
{
	static constexpr int SIGNALS[] = {SIGHUP, SIGTERM, SIGCHLD};
	struct kevent change;

	if ((state->kq = kqueuex(KQUEUE_CLOEXEC)) == -1)
		supervisor_err(state, "kqueue");
	for (int sig : SIGNALS) {
		EV_SET(&change, static_cast<std::uintptr_t>(sig), EVFILT_SIGNAL, EV_ADD, 0, 0,
		       nullptr);
		if (kevent(state->kq, &change, 1, nullptr, 0, nullptr) == -1)
			supervisor_err(state, "failed to register kevent");
	}
}

void
register_pipe(struct kestul_state *state)
{
	register_read(state, state->pipe_rd);
}

void
register_read(struct kestul_state *state, int fd)
{
	struct kevent change;

	// EV_CLEAR resets the event once it is fetched: bytes left unread raise no new event until
	// more arrive.
	EV_SET(&change, static_cast<std::uintptr_t>(fd), EVFILT_READ, EV_ADD | EV_CLEAR, 0, 0,
	       nullptr);
	if (kevent(state->kq, &change, 1, nullptr, 0, nullptr) == -1)
		supervisor_err(state, "failed to register kevent");
}

namespace {

// Members of a group can end without any event of ours: no SIGCHLD (they
// are not our children) and no end of the pipe (they may have closed it).
// Looked for this often, a group that has ended holds the cycle up little.
constexpr std::int64_t GROUP_POLL_MS = 100;

void
start_timer(struct kestul_state *state, std::uintptr_t ident, std::uint32_t unit,
    std::int64_t data)
{
	struct kevent change;

	// Filter and ident together name a timer, so adding one still pending re-arms it instead of
	// creating a second. EV_ONESHOT removes it after it fires.
	EV_SET(&change, ident, EVFILT_TIMER, EV_ADD | EV_ONESHOT, unit, data, nullptr);
	if (kevent(state->kq, &change, 1, nullptr, 0, nullptr) == -1)
		supervisor_err(state, "failed to register timer");
}

} // namespace

void
start_restart_timer(struct kestul_state *state, std::int32_t seconds)
{
	start_timer(state, RESTART_TIMER, NOTE_SECONDS, seconds);
}

void
start_kill_timer(struct kestul_state *state)
{
	start_timer(state, KILL_TIMER, NOTE_SECONDS, state->kill_after);
}

void
start_drop_timer(struct kestul_state *state)
{
	start_timer(state, DROP_TIMER, NOTE_SECONDS, RELAY_STOP_WAIT);
}

void
start_group_timer(struct kestul_state *state)
{
	// A unit of 0 means milliseconds, kqueue's default for timers.
	start_timer(state, GROUP_TIMER, 0, GROUP_POLL_MS);
}

void
start_ready_timer(struct kestul_state *state, std::int64_t ms)
{
	start_timer(state, READY_TIMER, 0, ms);
}

int
wait_event(const struct kestul_state *state, struct kevent *event)
{
	int n;

	do
		n = kevent(state->kq, nullptr, 0, event, 1, nullptr);
	while (n == -1 && errno == EINTR);
	return n;
}

void
serve_sighup(struct kestul_state *state)
{
	if (!state->reopen_on_sighup || state->output_fd < 0)
		return;
	relay_reopen_output(state);
	// Runs after the reopen, so held output goes to the new file, and only if no descriptor is
	// still marked as stalled.
	if (relay_busy(state) && state->out.stalled_fd == -1)
		relay_resume(state);
	// Tested again because the reopen works on the same state; the event is told only while an
	// output file is held.
	if (state->output_fd >= 0)
		event_reopened(state);
}
