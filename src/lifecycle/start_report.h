// -w: the invoker stays until the command has been executed, and a start
// that fails is told on the invoker's own standard error.  The report is a
// close-on-exec pipe: it reaches its end without a word when the exec
// succeeds, and carries the diagnostic when the start fails.
#pragma once

#include "config/state.h"

// In the invoker, before detaching: opens the report pipe when -w was
// given; exits with status 1 on failure.
void open_start_report(struct kestul_state *state);

// In the invoker, once the detached process exists: waits for the report,
// copies it to standard error, and leaves with status 1 if there was one,
// 0 otherwise.
[[noreturn]] void wait_for_start_report(struct kestul_state *state);

// In a forked process that cannot go on (the detached process, the
// supervised child): the diagnostic, as err(3) or errx(3) would print it
// with with_errno true or false, goes to the waiting invoker when there is
// one, otherwise to standard error.  The process then leaves through
// _exit(2): stdio buffers inherited through fork are not the child's to
// flush.
[[noreturn]] void fail_after_fork(const struct kestul_state *state, bool with_errno,
    const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// In the supervisor, while the invoker waits: passes a diagnostic (as
// warn(3) prints it) to the invoker.
void report_start_failure(const struct kestul_state *state, const char *what);

// In the supervisor, after the fork of the first child under -w: waits
// until the child has executed the command (exec_rd reaches its end) or has
// given up (its diagnostic arrives), passes the diagnostic on and lets the
// invoker go.  Closes exec_rd.  Returns whether the command was executed.
bool relay_start_report(struct kestul_state *state, int exec_rd);
