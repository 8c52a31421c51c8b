// The syslog sink.
#pragma once

#include <cstddef>

#include "config/state.h"

// Logs each line of the chunk as a message of its own, without its newline;
// a piece that ends without a newline is one message too.  A zero byte ends
// the message of its line there.
void syslog_lines(const struct kestul_state *state, const unsigned char *data, std::size_t len);
