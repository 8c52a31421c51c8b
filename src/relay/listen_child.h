// Reading the child's output and cutting it into lines.
#pragma once

#include <cstddef>

#include "config/state.h"

// Reads once from pipe_rd into lbuf after the bytes held, at most what
// completes a piece of LBUF_SIZE - 1 bytes, and hands the sinks
// (relay/output.h) every line that has its newline, and a piece of a line
// that has none yet once it is LBUF_SIZE - 1 bytes long.  At the end of the
// pipe a held partial line is handed on.  Returns true when the caller may
// read again (data was read or the read was interrupted), false at the end
// of the pipe or after an error.  No batch may be out (relay_busy).
bool listen_child(struct kestul_state *state);

// The same, reading at most max bytes (at least 1) and what lbuf has room
// for; *got receives the number of bytes read, 0 when none were.
bool listen_child_at_most(struct kestul_state *state, std::size_t max, std::size_t *got);

// The same, reading as much as lbuf has room for: the supervisor's read.
bool listen_child_bulk(struct kestul_state *state);

// The child has been collected: relays the bytes that were in the pipe then,
// and no more, and finally the partial line held.  Reading on to the end of
// the pipe could hold the supervisor for as long as a descendant keeps the
// write end.  A full sink stops this too; relay_writable goes on with it.
void relay_child_ended(struct kestul_state *state);

// The event queue reported fd writable: the sink waited for takes more, and
// once everything is taken the pipe is read again (or the drain of the
// child's end goes on).  A report for another descriptor is a leftover and
// ignored.
void relay_writable(struct kestul_state *state, int fd);

// Offers what is out to the sinks again (after a reopen of the output
// file), and goes on as relay_writable does once they take it.
void relay_resume(struct kestul_state *state);
