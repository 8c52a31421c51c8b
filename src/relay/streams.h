// The byte-stream sinks: the output file and standard output.
#pragma once

#include <cstddef>

#include "config/state.h"

// The descriptor the byte streams go to: the output file, or standard output
// when neither it nor syslog is in use and the standard descriptors were
// kept; -1 for none.
int stream_fd(const struct kestul_state *state);

// Writes data to stream_fd without waiting and returns the bytes it took: all
// of them, or fewer when the descriptor is full (it then waits for room, and
// the rest is offered again).  A failed write of the output file takes the
// bytes too, and warns: with a full disk the rest of the line it cut is kept
// and goes first once there is room again, so the line is whole, and the
// lines after it are lost whole.  Standard output takes every byte, zero
// bytes included; a pipe gets at most PIPE_BUF bytes of whole lines a
// write, so that another writer of it cannot come between the bytes of a
// line (a line longer than that goes in pieces).
std::size_t write_streams(const unsigned char *data, std::size_t len, struct kestul_state *state);

// A reopen of the output file in two steps, so that the warning of a
// failed open can still go to the file in use (relay_reopen_output in
// relay/output.h).  open_output_anew opens output_file as start-up did and
// returns the descriptor, or -1 with a warning "reopen FILE: ...".
// replace_output_file then puts fd in the old descriptor's place and closes
// that.  When fd is -1, output_fd becomes -1 and file output stops for the
// rest of the run (standard output takes the later bytes where it may).
// The rest of a line a full disk cut is kept when the path still names the
// same file, and dropped when the new file is another, which then starts
// with a whole line.
int open_output_anew(struct kestul_state *state);
void replace_output_file(struct kestul_state *state, int fd);
