// Whether a run is ready: with -N the command sends READY=1 on the socket
// named by $NOTIFY_SOCKET, with --ready-fd it writes a newline to the
// descriptor it was given.  Each run has its own socket or pipe, and its
// own ready timeout.  With -w the invoker is let go when the first run is
// ready, and the start fails when that run ends first or is not ready in
// time.
//
// Only root, kestul's own user and the user the command's process runs as
// (-u's, or the one a daemon dropped its privileges to) are heard: the
// socket has an abstract name any process could send to, so the kernel's
// credentials of each datagram are checked (platform/notify_socket.h).
#pragma once

#include <cstdint>

#include "config/state.h"

// Whether the runs are watched for readiness at all (-N or --ready-fd).
bool readiness_enabled(const struct kestul_state *state);

// In the supervisor before the fork: the run's socket or pipe, registered
// for reading (run_command hands the command its part).  Exits with status 1 when it cannot be made (a waiting
// invoker is told).
void readiness_open(struct kestul_state *state);

// In the supervisor after the fork: gives up the child's end and arms the
// ready timeout, counted from the fork.
void readiness_watch(struct kestul_state *state);

// SIGCHLD, before the child is collected: notes whom the command ran as
// while its process can still be looked at, for what it sent before its
// end.
void readiness_child_signalled(struct kestul_state *state);

// A read event for ident: true when it was the run's socket or pipe,
// served here; false when it is none of readiness's.
bool readiness_serve_read(struct kestul_state *state, std::uintptr_t ident);

// READY_TIMER fired.  A run still not ready: with an invoker waiting, it is
// told and the service is stopped as SIGTERM stops it; otherwise a warning,
// and the run goes on.
void readiness_timeout(struct kestul_state *state);

// At the end of the run, once the child has been collected: what it sent
// before it ended still counts; a waiting invoker whose run was never ready
// is told how the command ended, and no restart follows.  Closes the
// run's socket or pipe.
void readiness_end_run(struct kestul_state *state);
