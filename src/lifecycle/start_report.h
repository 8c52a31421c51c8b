// -w: the invoker stays until the command has been executed, and a start
// that fails is told on the invoker's own standard error.
//
// Two close-on-exec pipes speak one language: the report, from the
// detached process (the command itself without a supervisor, else the
// supervisor) to the invoker, and the exec report, from the first child to
// the supervisor.  What a pipe carries before its end is the word "started"
// and nothing else when the start was made; anything else is a failed
// start:
//   - nothing at all: the writer ended before it could say anything (a
//     fatal error with standard error elsewhere, a signal);
//   - a diagnostic: what the failing process printed, as err(3) would;
//   - the word, then a diagnostic: the process said it was about to
//     execute the command, and the exec failed.
// A process about to execute the command writes the word just before
// execve(2) (start_report_exec): a successful exec then ends the pipe with
// the word last.  The supervisor tells the invoker with start_report_succeed
// only once the first run's exec has been confirmed (and, with -N or
// --ready-fd, the run is ready); every way the supervisor can fail before
// that ends it through kestul_terminate, so the pidfiles it made are gone
// by the time the invoker returns.
//
// The functions go by the process that calls them and the pipe they serve:
// start_report_* the invoker's pipe, exec_report_* the first child's.
#pragma once

#include "config/state.h"

// In the invoker, before it opens anything a failed start must undo (the
// pidfiles): opens the report pipe when -w was given; exits with status 1
// on failure.
void start_report_open(struct kestul_state *state);

// In the invoker, once the detached process exists: waits for the end of
// the report and leaves with status 0 when it was the word alone.  Anything
// else is copied to standard error, followed by "the command was not
// started", and the status is 1.
[[noreturn]] void start_report_wait(struct kestul_state *state);

// In the process about to execute the command (the detached process
// without a supervisor, the supervised child): the word, written to the
// report it holds, just before execve(2).  Nothing without a report.
void start_report_exec(const struct kestul_state *state);

// In the supervisor, once the start is complete (the first run's exec
// confirmed, or with -N or --ready-fd that run ready): tells a waiting
// invoker that the command has been started, and closes the report.  The
// one place the invoker's word comes from under a supervisor; nothing
// happens once the start has been told.
void start_report_succeed(struct kestul_state *state);

// In a forked process that cannot go on (the detached process, the
// supervised child): err(3) and errx(3), told to an invoker waiting with -w
// (otherwise on standard error), and left through _exit(2): stdio buffers
// inherited through fork are not the child's to flush.
[[noreturn]] void child_err(const struct kestul_state *state, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
[[noreturn]] void child_errx(const struct kestul_state *state, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));

// In the detached process or the supervisor, which cannot go on: err(3) and
// errx(3), told to an invoker still waiting (otherwise on standard error),
// and ended by kestul_terminate: the pidfiles are removed and the status is
// 1.  The invoker returns as this process ends.
[[noreturn]] void supervisor_err(struct kestul_state *state, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
[[noreturn]] void supervisor_errx(struct kestul_state *state, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));

// The supervisor's part while the invoker waits, around the fork of the
// first child.  Nothing happens once the start has been told.
//
// Before the fork: opens the exec report into fds ({-1, -1} when not
// waiting).
void exec_report_open(struct kestul_state *state, int fds[2]);
// In the child: its word and its failure go into the exec report instead.
void exec_report_take(struct kestul_state *state, const int fds[2]);
// In the supervisor: returns once the exec report has ended with the word
// alone.  Anything else is a failed start: what the child said is passed
// on to the invoker, the child is collected, and the supervisor ends at
// once, without a restart.
void exec_report_wait(struct kestul_state *state, const int fds[2]);

// In the supervisor, after the exec: the start failed, and the invoker is
// told so as warnx(3) would say it.  The caller then ends the run without a
// restart; the invoker returns 1 as this process ends.
void start_report_warnx(struct kestul_state *state, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
