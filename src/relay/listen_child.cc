#include "relay/listen_child.h"

#include <err.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>

#include "relay/event_line.h"
#include "relay/output.h"
#include "relay/timestamp.h"

namespace {

// A line without its newline goes to syslog in pieces of this size.
constexpr std::size_t PIECE = LBUF_SIZE - 1;

// Of the bytes in lbuf, those that can go now: up to the last newline, and
// then every whole piece of the line that has none yet.  What is held so
// always begins a line or a piece, and is shorter than a piece.
std::size_t
releasable(const struct kestul_state *state)
{
	auto *nl = static_cast<const unsigned char *>(memrchr(state->lbuf, '\n', state->pos));
	std::size_t base = nl != nullptr ? static_cast<std::size_t>(nl - state->lbuf) + 1 : 0;
	return base + (state->pos - base) / PIECE * PIECE;
}

std::size_t
bytes_in_pipe(int fd)
{
	int n = 0;

	if (ioctl(fd, FIONREAD, &n) == -1 || n < 0)
		return 0;
	return static_cast<std::size_t>(n);
}

// Goes on with the drain of the child's end until it is done or a sink is
// full.  Only the bytes that were in the pipe when the child ended are
// read: reading on to the end of the pipe would hold the supervisor, out of
// reach of SIGTERM, whenever a background descendant still holds the write
// end, and a budget counted in reads would let such a writer go on for
// thousands of times longer.  Those bytes are there, so no read blocks.
void
drain(struct kestul_state *state)
{
	struct relay_batch *out = &state->out;

	while (out->draining && out->len == 0 && out->events_len == 0) {
		std::size_t got;
		if (out->drain_left == 0 || !listen_child_at_most(state, out->drain_left, &got)) {
			out->draining = false;
			if (out->len == 0 && state->pos > 0)
				(void)relay_release(state, state->pos, PIECE);
			break;
		}
		out->drain_left -= got;
	}
}

} // namespace

bool
listen_child(struct kestul_state *state)
{
	std::size_t got;

	return listen_child_at_most(state, PIECE - state->pos, &got);
}

bool
listen_child_bulk(struct kestul_state *state)
{
	std::size_t got;

	return listen_child_at_most(state, sizeof(state->lbuf), &got);
}

bool
listen_child_at_most(struct kestul_state *state, std::size_t max, std::size_t *got)
{
	assert(state != NULL);
	assert(state->pos < PIECE);
	assert(state->out.len == 0);
	assert(max > 0);

	*got = 0;
	ssize_t n = read(state->pipe_rd, state->lbuf + state->pos,
	    std::min(max, sizeof(state->lbuf) - state->pos));
	if (n > 0) {
		*got = static_cast<std::size_t>(n);
		timestamp_note_read(state);
		state->pos += static_cast<std::uint64_t>(n);
		std::size_t len = releasable(state);
		if (len > 0)
			(void)relay_release(state, len, PIECE);
		return true;
	}
	if (n == 0) {
		if (state->pos > 0)
			(void)relay_release(state, state->pos, PIECE);
		return false;
	}
	if (errno == EINTR)
		return true;
	event_warn(state, "read");
	return false;
}

void
relay_child_ended(struct kestul_state *state)
{
	struct relay_batch *out = &state->out;

	out->drain_left = bytes_in_pipe(state->pipe_rd);
	out->draining = true;
	// A batch still out goes first; its sink's write event goes on.
	drain(state);
}

void
relay_writable(struct kestul_state *state, int fd)
{
	if (fd != state->out.stalled_fd)
		return;
	state->out.stalled_fd = -1;
	relay_resume(state);
}

void
relay_resume(struct kestul_state *state)
{
	if (relay_flush(state))
		drain(state);
}
