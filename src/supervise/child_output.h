// Wiring the child's output to the supervisor's pipe.
#pragma once

#include "config/state.h"

// In the child only: puts the pipe on standard error and standard output as
// output_mask asks, then closes both pipe ends so the command holds only
// 0, 1 and 2.  Exits with status 1 when dup2 fails.
void attach_child_output(struct kestul_state *state);
