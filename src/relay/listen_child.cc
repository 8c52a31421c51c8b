#include "relay/listen_child.h"

#include <err.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>

#include "relay/event_line.h"
#include "relay/output.h"
#include "relay/timestamp.h"

bool
listen_child(struct kestul_state *state)
{
	std::size_t got;

	return listen_child_at_most(state, LBUF_SIZE, &got);
}

bool
listen_child_at_most(struct kestul_state *state, std::size_t max, std::size_t *got)
{
	assert(state != NULL);
	assert(state->pos < LBUF_SIZE - 1);
	assert(max > 0);

	// The last byte of lbuf is never filled: the pieces of a long line
	// are LBUF_SIZE - 1 bytes, the size the manual gives.
	*got = 0;
	ssize_t n = read(state->pipe_rd, state->lbuf + state->pos,
	    std::min(max, LBUF_SIZE - 1 - state->pos));
	if (n > 0) {
		*got = static_cast<std::size_t>(n);
		timestamp_note_read(state);
		state->pos += static_cast<std::uint64_t>(n);
		assert(state->pos <= LBUF_SIZE - 1);

		auto *nl = static_cast<const unsigned char *>(memrchr(state->lbuf, '\n', state->pos));
		if (nl != nullptr) {
			std::size_t bytes_line = static_cast<std::size_t>(nl - state->lbuf) + 1;
			assert(bytes_line <= state->pos);
			do_output(state->lbuf, bytes_line, state);
			state->pos -= bytes_line;
			std::memmove(state->lbuf, state->lbuf + bytes_line, state->pos);
		}
		// A line longer than the buffer goes out in buffer-sized pieces.
		if (state->pos >= LBUF_SIZE - 1) {
			do_output(state->lbuf, state->pos, state);
			state->pos = 0;
		}
		return true;
	}
	if (n == 0) {
		if (state->pos > 0) {
			do_output(state->lbuf, state->pos, state);
			state->pos = 0;
		}
		return false;
	}
	if (errno == EINTR)
		return true;
	event_warn(state, "read");
	return false;
}
