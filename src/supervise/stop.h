// Stopping the child: SIGTERM forwarded, SIGKILL after -k, and with -g the
// child's whole process group, also after the child itself has ended.
#pragma once

#include <cstdint>

#include "config/state.h"

// Once per supervisor, with -g: members of the group whose parent has ended
// become the supervisor's children, so their ends come as SIGCHLD and their
// remains are collected at once instead of holding the group open until
// another process collects them.
void adopt_group_orphans(struct kestul_state *state);

// Right after fork, in both processes: with -g the child becomes the leader
// of a group of its own.  Done on both sides so that neither a stop signal
// of the supervisor nor the command's exec can come first.
void enter_child_group(struct kestul_state *state);

// The SIGTERM step of the cycle: passes SIGTERM on to the child (to its
// group with -g) and arms the -k timer.
void forward_sigterm(struct kestul_state *state);

// A timer of the stop came: SIGKILL when it is this cycle's -k timer; a
// timer left over from an earlier cycle is ignored.
void serve_stop_timer(struct kestul_state *state, std::uintptr_t ident);

// After the child has been collected: true while members of its group (-g)
// remain.  The first time it finds some it sends them SIGTERM, unless the
// group already had it, and arms the -k timer; it keeps a timer running to
// look again.
bool child_group_remains(struct kestul_state *state);

// At the end of a cycle: forgets the group and the -k timer.
void end_stop(struct kestul_state *state);
