// -w: the invoker stays until the command has been executed, and a start
// that fails is told on the invoker's own standard error.  The report is a
// close-on-exec pipe: it reaches its end without a word when the exec
// succeeds, and carries the diagnostic when the start fails.
//
// The functions go by the process that calls them and the pipe they serve:
// start_report_* the invoker's pipe, exec_report_* the pipe between the
// supervisor and its first child.
#pragma once

#include "config/state.h"

// In the invoker, before detaching: opens the report pipe when -w was
// given; exits with status 1 on failure.
void start_report_open(struct kestul_state *state);

// In the invoker, once the detached process exists: waits for the report,
// copies it to standard error, and leaves with status 1 if there was one,
// 0 otherwise.
[[noreturn]] void start_report_wait(struct kestul_state *state);

// In a forked process that cannot go on (the detached process, the
// supervised child): err(3) and errx(3), told to an invoker waiting with -w
// (otherwise on standard error), and left through _exit(2): stdio buffers
// inherited through fork are not the child's to flush.
[[noreturn]] void child_err(const struct kestul_state *state, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
[[noreturn]] void child_errx(const struct kestul_state *state, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));

// The supervisor's part while the invoker waits, around the fork of the
// first child.  Nothing happens once the start has been told.
//
// Before the fork: opens the pipe through which the child tells whether it
// executed the command, into fds ({-1, -1} when not waiting).
void exec_report_open(struct kestul_state *state, int fds[2]);
// In the child: its failure goes into that pipe instead.
void exec_report_take(struct kestul_state *state, const int fds[2]);
// In the supervisor: waits until the child has executed the command (the
// pipe reaches its end) and lets the invoker go, or, when the child's
// diagnostic arrives, passes it on and ends the supervisor at once (see
// start_report_fail).
void exec_report_wait(struct kestul_state *state, const int fds[2]);

// In the supervisor: the start is complete (the command executed, or with
// -N or --ready-fd its first run ready), and the invoker returns 0.
void start_report_succeed(struct kestul_state *state);

// In the supervisor, after the exec: the start failed, and the invoker is
// told so as warnx(3) would say it.  The caller then ends the run without a
// restart; the invoker returns 1 as this process ends.
void start_report_warnx(struct kestul_state *state, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));

// In the detached process or the supervisor: the start failed, as warn(3)
// would say with what.  The invoker, when one waits, is told, and the
// process shuts down without a restart; the invoker returns as this
// process ends, after the pidfiles are gone.
[[noreturn]] void start_report_fail(struct kestul_state *state, const char *what);
