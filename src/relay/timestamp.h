// The -d stamps: each line that goes to the output file or to standard
// output starts with the local time at which its first byte was read.
#pragma once

#include <cstddef>

#include "config/state.h"

// Called after every read that brought bytes, before they are counted in
// pos: takes the time once for the whole read.  Does nothing without -d.
void timestamp_note_read(struct kestul_state *state);

// Copies data from *at on into out, at most room bytes, with a stamp in
// front of every line that starts there: the first line of the batch
// (*at 0) gets the moment its first byte was read, the others the latest
// read's.  A piece that continues a line already stamped (a line cut at the
// buffer's size, a last line without newline, or a line longer than room)
// gets none.  Advances *at past what it copied and returns the bytes of out
// used; once all of data is copied, what stays held counts from the latest
// read.
std::size_t timestamp_fill(struct kestul_state *state, const unsigned char *data, std::size_t len,
    std::size_t *at, unsigned char *out, std::size_t room);

// Writes the stamp of ts ("2026-12-21T09:14:03.518207+01:00 ", STAMP_LEN
// bytes, no terminator) to out, in the local time zone of TZ.
void timestamp_format(struct kestul_state *state, const struct timespec *ts, char *out);
