// The sinks of the child's output: syslog, the output file, standard output.
#pragma once

#include <cstddef>

#include "config/state.h"

// Delivers len bytes (at most LBUF_SIZE) to every sink in use: syslog a
// message per line, the output file whole, and standard output when neither of
// those is in use and the standard descriptors were kept.  With -d the
// file and standard output get each line stamped (relay/timestamp.h).
void do_output(const unsigned char *data, std::size_t len, struct kestul_state *state);
