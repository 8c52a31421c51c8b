// Reading the child's output and cutting it into lines.
#pragma once

#include <cstddef>

#include "config/state.h"

// Reads once from pipe_rd into lbuf after the bytes held, hands everything
// up to the last newline to do_output as one chunk, and a full buffer
// without a newline as it is.  At the end of the pipe a held partial line is
// handed on.  Returns true when the caller may read again (data was read or
// the read was interrupted), false at the end of the pipe or after an error.
bool listen_child(struct kestul_state *state);

// The same, reading at most max bytes (at least 1); *got receives the
// number of bytes read, 0 when none were.
bool listen_child_at_most(struct kestul_state *state, std::size_t max, std::size_t *got);
