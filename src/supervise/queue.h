// What the supervisor's loops ask of the event queue.
#pragma once

#include <cstdint>

#include "config/state.h"
#include "platform/event_queue.h"

// Timer numbers, one per purpose: a timer is never taken back, so one left
// over from an earlier step must be told apart from the one awaited.
inline constexpr std::uintptr_t RESTART_TIMER = 0; // the restart delay
inline constexpr std::uintptr_t KILL_TIMER = 1;    // -k: from SIGTERM to SIGKILL
inline constexpr std::uintptr_t GROUP_TIMER = 2;   // -g: look again whether the group is empty
inline constexpr std::uintptr_t READY_TIMER = 3;   // -N, --ready-fd: the run's ready timeout
static_assert(READY_TIMER < KQUEUE_MAX_TIMERS, "one timer slot per purpose");
inline constexpr std::uintptr_t DROP_TIMER = 4;    // stopping: the end of the wait for a full sink
static_assert(DROP_TIMER < KQUEUE_MAX_TIMERS, "one timer slot per purpose");

// Once stopping with the child gone, output a full sink has not taken is
// waited for this long, then dropped.
inline constexpr std::int32_t RELAY_STOP_WAIT = 5;

// Creates the queue (close-on-exec) into kq and registers SIGHUP, SIGTERM
// and SIGCHLD; exits with status 1 on failure.
void open_event_queue(struct kestul_state *state);

// Registers pipe_rd for reading, the end of the pipe reported once; exits
// with status 1 on failure.
void register_pipe(struct kestul_state *state);

// Registers another descriptor of the cycle for reading, as register_pipe
// does; exits with status 1 on failure.
void register_read(struct kestul_state *state, int fd);

// Arms the one-shot timer of the wait before a restart; exits with status
// 1 on failure.
void start_restart_timer(struct kestul_state *state, std::int32_t seconds);

// Arms the one-shot timer of -k, kill_after seconds; exits with status 1 on
// failure.
void start_kill_timer(struct kestul_state *state);

// Arms the one-shot timer after which the end of the child's group is
// looked for again; exits with status 1 on failure.
void start_group_timer(struct kestul_state *state);

// Arms the one-shot timer of RELAY_STOP_WAIT; exits with status 1 on failure.
void start_drop_timer(struct kestul_state *state);

// Arms (or moves) the one-shot timer of the ready timeout, ms milliseconds
// from now; exits with status 1 on failure.
void start_ready_timer(struct kestul_state *state, std::int64_t ms);

// Waits for one event on kq, again after EINTR.  Returns kevent's result:
// 1, or -1 with errno set for any other failure.
int wait_event(const struct kestul_state *state, struct kevent *event);

// SIGHUP, in the cycle and in the wait alike: reopens the output file when
// -H asked for it, and offers what a full old file had not taken to the new
// one.
void serve_sighup(struct kestul_state *state);
