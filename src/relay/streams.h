// The byte-stream sinks: the output file and standard output.
#pragma once

#include <cstddef>

#include "config/state.h"

// The output file, or standard output when neither it nor syslog is in use
// and the standard descriptors were kept: len bytes, whole, of any size.
void write_streams(const unsigned char *data, std::size_t len, struct kestul_state *state);

// Opens output_file anew as start-up did, then closes the old descriptor.
// When the open fails, output_fd becomes -1 and file output stops for the
// rest of the run; a refused file is warned about.
void reopen_output_file(struct kestul_state *state);
