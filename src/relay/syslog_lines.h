// The syslog sink.
#pragma once

#include <cstddef>

#include "config/state.h"

// Sends each line of data as a message of its own, without its newline; a
// line of piece bytes or more goes in pieces of piece bytes, and what ends
// data without a newline is one message too.  A zero byte ends the message
// of its line there.  Returns the bytes of data taken: all of them, or fewer
// when the syslog socket is full (state->syslog.fd then waits for room).
std::size_t syslog_lines(struct kestul_state *state, const unsigned char *data, std::size_t len,
    std::size_t piece);
