// The supervisor's event queue and its signal registrations.
#pragma once

#include "config/state.h"

// Creates the queue (close-on-exec) into kq and registers SIGHUP, SIGTERM
// and SIGCHLD; exits with status 1 on failure.
void open_event_queue(struct kestul_state *state);

// Waits for one event on kq, again after EINTR.  Returns kevent's result:
// 1, or -1 with errno set for any other failure.
int wait_event(const struct kestul_state *state, struct kevent *event);
