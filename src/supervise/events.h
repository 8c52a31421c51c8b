// What the supervisor tells of its work: an event line for each step (-E,
// relay/event_line.h) and the status file (--status-file, status_file.h),
// kept in step from one call per event.  Each call is a no-op for what was
// not asked for.
//
// The event texts, which the manual lists and admins grep for:
//   started child PID (run N)
//   child PID exited with status N after T s
//   child PID killed by signal SIG after T s[ (core dumped)]
//   restarting in N s
//   not restarting: status N means done
//   restart limit N reached
//   stopping child PID (SIGTERM)
//   child PID still running after N s: SIGKILL
//   waiting for N processes left in group PGID
//   reopened FILE
//   child PID ready after T s
//   child PID status: TEXT
//   child PID is stopping
//   child PID reports error N (NAME)
//   warning: TEXT  (relay/event_line.h)
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "config/state.h"

// "status N" for an exit, "signal SIGNAME" for a signal: the status file's
// last= and the grammar's SIG.
void child_end_text(int wait_status, char *out, std::size_t size);

// The supervisor runs and has no child yet.
void event_supervisor_started(struct kestul_state *state);
// A child was forked (child_pid) and its run counted.
void event_child_started(struct kestul_state *state);
// The child pid has been collected with wait_status.  Its end is told, and
// -x applied, once the bytes it left in the pipe are out: at once, or, when
// a full sink holds the drain up, by event_child_end_drained.
void event_child_ended(struct kestul_state *state, pid_t pid, int wait_status);
// After each event of the cycle, and at its end: tells a child's end that
// waited for its last bytes, once they are out (or given up).
void event_child_end_drained(struct kestul_state *state);
// With -g, the child's end left count members of its group.
void event_group_left(struct kestul_state *state, int count, pid_t pgid);
// The next run starts after delay seconds.
void event_restart_wait(struct kestul_state *state, int delay);
// -C: no run follows.
void event_restart_limit(struct kestul_state *state);
// -x: the child's exit status code means done, no run follows.
void event_success_exit(struct kestul_state *state, int code);
// SIGTERM has been passed on to the child.
void event_stopping(struct kestul_state *state);
// SIGTERM with the child gone (-g's group still waited for): the restart
// that was waited for will not come.
void event_restart_called_off(struct kestul_state *state);
// -k: SIGKILL goes to the child.
void event_kill(struct kestul_state *state);
// SIGHUP reopened the output file.
void event_reopened(struct kestul_state *state);
// -N, --ready-fd: the run is ready (state->ready.ready).
void event_ready(struct kestul_state *state);
// -N: the command's STATUS= (state->ready.status) changed.
void event_notify_status(struct kestul_state *state);
// -N: the command said STOPPING=1.
void event_notify_stopping(struct kestul_state *state);
// -N: the command said ERRNO=n.
void event_notify_errno(struct kestul_state *state, int n);
// The supervisor ends: the status file says stopped, and stays.
void event_supervisor_ended(struct kestul_state *state);
