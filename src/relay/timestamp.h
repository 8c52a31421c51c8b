// The -d stamps: each line that goes to the output file or to standard
// output starts with the local time at which its first byte was read.
#pragma once

#include <cstddef>

#include "config/state.h"

// Called after every read that brought bytes, before they are counted in
// pos: takes the time once for the whole read.  Does nothing without -d.
void timestamp_note_read(struct kestul_state *state);

// Hands data to write_streams with a stamp in front of every line that
// starts in it: the first line's from the moment its first byte was read,
// the others' from the latest read.  A piece that continues a line already
// stamped (a line cut at the buffer's size, or a last line without newline)
// gets none.
void timestamp_lines(const unsigned char *data, std::size_t len, struct kestul_state *state);

// Writes the stamp of ts ("2026-12-21T09:14:03.518207+01:00 ", STAMP_LEN
// bytes, no terminator) to out, in the local time zone of TZ.
void timestamp_format(struct kestul_state *state, const struct timespec *ts, char *out);
