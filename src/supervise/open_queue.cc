/*
 * Creates the kernel queue through which the supervisor receives its signals, and waits on it for
 * one event at a time. The queue must be opened before the first wait, since both functions share
 * the descriptor kept in the state.
 */
#include "supervise/open_queue.h"

#include <err.h>
#include <signal.h>

#include <cerrno>
#include <cstring>

#include "config/exit_status.h"
#include "platform/event_queue.h"

void
open_event_queue(struct kestul_state *state)
{
	static constexpr int SIGNALS[] = {SIGHUP, SIGTERM, SIGCHLD};
	struct kevent change;

	if ((state->kq = kqueuex(KQUEUE_CLOEXEC)) == -1)
		err(STATUS_FAILURE, "kqueue");
	for (int sig : SIGNALS) {
		std::memset(&change, 0, sizeof(change));
		change.ident = static_cast<std::uintptr_t>(sig);
		change.filter = EVFILT_SIGNAL;
		// The filter only reports signals; it changes neither their disposition nor the signal
		// mask.
		change.flags = EV_ADD;
		if (kevent(state->kq, &change, 1, nullptr, 0, nullptr) == -1)
			err(STATUS_FAILURE, "failed to register kevent");
	}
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
