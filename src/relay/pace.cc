/*
 * Tracks the one descriptor a flush is stalled on: a writer records it, relay_await_room waits by
 * kevent or poll, and relay_unpause takes up the pipe again.
 */
#include "relay/pace.h"

#include <poll.h>

#include <cerrno>

#include "lifecycle/start_report.h"
#include "platform/event_queue.h"

namespace {

void
watch(struct kestul_state *state, int fd, std::int16_t filter, std::uint16_t flags)
{
	struct kevent change;

	EV_SET(&change, static_cast<std::uintptr_t>(fd), filter, flags, 0, 0, nullptr);
	// A one-shot filter that has fired is already gone, so a delete that finds nothing is no
	// failure.
	if (kevent(state->kq, &change, 1, nullptr, 0, nullptr) == -1 &&
	    !((flags & EV_DELETE) && errno == ENOENT))
		supervisor_err(state, "failed to register kevent");
}

} // namespace

void
relay_wait_for_room(struct kestul_state *state, int fd)
{
	if (state->out.stalled_fd == -1)
		state->out.stalled_fd = fd;
}

void
relay_forget_fd(struct kestul_state *state, int fd)
{
	if (state->out.stalled_fd != fd)
		return;
	if (state->kq >= 0)
		watch(state, fd, EVFILT_WRITE, EV_DELETE);
	state->out.stalled_fd = -1;
}

void
relay_await_room(struct kestul_state *state)
{
	struct relay_batch *out = &state->out;

	if (out->stalled_fd == -1)
		return;
	if (state->kq < 0) {
		struct pollfd p = {out->stalled_fd, POLLOUT, 0};
		while (poll(&p, 1, -1) == -1 && errno == EINTR)
			;
		// relay_flush loops when there is no queue, so the next round must be free to record a new
		// stall.
		out->stalled_fd = -1;
		return;
	}
	watch(state, out->stalled_fd, EVFILT_WRITE, EV_ADD | EV_ONESHOT);
	// A batch can stall several times; only the first stall deletes the pipe's filter.
	if (!out->pipe_paused && state->pipe_rd >= 0) {
		watch(state, state->pipe_rd, EVFILT_READ, EV_DELETE);
		out->pipe_paused = true;
	}
}

void
relay_unpause(struct kestul_state *state)
{
	struct relay_batch *out = &state->out;

	if (!out->pipe_paused)
		return;
	out->pipe_paused = false;
	if (state->pipe_rd >= 0 && state->kq >= 0)
		watch(state, state->pipe_rd, EVFILT_READ, EV_ADD | EV_CLEAR);
}
