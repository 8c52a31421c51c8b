// The last steps before the command: identity, environment, signals, exec.
#pragma once

#include "config/state.h"

// Writes the child pidfile, takes on the user's identity when one was
// given, hands the command kestul's original signal state and executes it.
// Never returns: on failure the process exits with status 1, its
// diagnostic told to the invoker that waits with -w.  A child pidfile that
// cannot be written fails the first run; later runs go on with a warning.
[[noreturn]] void run_command(struct kestul_state *state);
