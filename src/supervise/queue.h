// What the supervisor's loops ask of the event queue.
#pragma once

#include <cstdint>

#include "config/state.h"

struct kevent;

// Creates the queue (close-on-exec) into kq and registers SIGHUP, SIGTERM
// and SIGCHLD; exits with status 1 on failure.
void open_event_queue(struct kestul_state *state);

// Registers pipe_rd for reading, the end of the pipe reported once; exits
// with status 1 on failure.
void register_pipe(struct kestul_state *state);

// Arms the one-shot timer of the wait before a restart; exits with status
// 1 on failure.
void start_restart_timer(struct kestul_state *state, std::int32_t seconds);

// Waits for one event on kq, again after EINTR.  Returns kevent's result:
// 1, or -1 with errno set for any other failure.
int wait_event(const struct kestul_state *state, struct kevent *event);

// SIGHUP, in the cycle and in the wait alike: reopens the output file when
// -H asked for it.
void serve_sighup(struct kestul_state *state);
