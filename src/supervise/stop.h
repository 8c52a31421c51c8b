// Stopping the child: SIGTERM forwarded, SIGKILL after -k, and with -g the
// child's whole process group, also after the child itself has ended.
#pragma once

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

// What SIGTERM to the supervisor does: no restart, and a child that runs
// unstopped is stopped (forward_sigterm).
void stop_service(struct kestul_state *state);

// The SIGTERM step of the cycle: passes SIGTERM on to the child (to its
// group with -g) and arms the -k timer.
void forward_sigterm(struct kestul_state *state);

// KILL_TIMER: SIGKILL to what forward_sigterm stopped, when this cycle armed
// the -k timer; a timer left over from an earlier cycle is ignored.
void serve_kill_timer(struct kestul_state *state);

// Once the child has been collected, and at each GROUP_TIMER after that:
// collects the group's adopted members, sends the group SIGTERM the first
// time members remain (unless it had it), arms -k, and looks again after
// the group timer; sets stop.group to 0 once the group is empty.  Does
// nothing without a group.
void stop_child_group(struct kestul_state *state);

// GROUP_TIMER: the next look at the group, while the child is gone.
void serve_group_timer(struct kestul_state *state);

// At the end of a cycle: forgets the group and the -k timer.
void end_stop(struct kestul_state *state);
