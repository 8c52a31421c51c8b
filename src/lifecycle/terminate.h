// The supervisor's orderly end.
#pragma once

#include "config/state.h"

// Closes every descriptor still held, closes syslog, removes both pidfiles
// and exits with status 1, the status of every supervisor shutdown.
[[noreturn]] void kestul_terminate(struct kestul_state *state);
