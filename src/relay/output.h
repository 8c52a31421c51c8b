// The sinks of the child's output: syslog, the output file, standard output.
#pragma once

#include <cstddef>

#include "config/state.h"

// Delivers len bytes (at most LBUF_SIZE) to every sink in use: syslog a
// message per line, the output file whole, and standard output when neither of
// those is in use and the standard descriptors were kept.  With -d the
// file and standard output get each line stamped (relay/timestamp.h).
void do_output(const unsigned char *data, std::size_t len, struct kestul_state *state);

// The output file, or standard output when neither it nor syslog is in use
// and the standard descriptors were kept: len bytes, whole, of any size.
void write_streams(const unsigned char *data, std::size_t len, struct kestul_state *state);

// Opens output_file anew as start-up did, then closes the old descriptor.
// When the open fails, output_fd becomes -1 and file output stops for the
// rest of the run; a refused file is warned about.
void reopen_output_file(struct kestul_state *state);
