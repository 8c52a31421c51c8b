// The relay's pace: a sink that is full is waited for through the event
// queue, and the child's pipe is not read meanwhile, so the child is slowed
// to the pace of its slowest sink and the supervisor is never held.
#pragma once

#include "config/state.h"

// A sink could not take all it was offered: fd is waited for.  The first
// full sink of a flush is the one waited for.
void relay_wait_for_room(struct kestul_state *state, int fd);

// fd is about to be closed (a reopened output file): it is waited for no
// longer.
void relay_forget_fd(struct kestul_state *state, int fd);

// With the event queue: registers the sink waited for to be reported when it
// has room, and stops reading the pipe.  Without one (kq is -1: nothing else
// to serve), waits for the room in poll(2).  Exits with status 1 when the
// queue refuses.
void relay_await_room(struct kestul_state *state);

// Reads the pipe again after a wait.
void relay_unpause(struct kestul_state *state);
