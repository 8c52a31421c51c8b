// A warning a sink meets while the relay writes to it.  The sink only notes
// it: the dispatcher above (relay/output.h) makes it a supervisor line
// "warning: TEXT" (-E) once the sink has returned, so that the sinks depend
// on nothing above them.
#pragma once

#include <cstdarg>

#include "config/state.h"

// warn(3) and warnx(3): the line on standard error at once; and with -E
// "warning: TEXT", TEXT being what follows "kestul: " there, kept in
// state->warnings.  A text that finds no room there behind the others is
// counted instead, and told as a lost supervisor line; one longer than the
// whole room is cut to it.  errno is left as it was.
void note_warn(struct kestul_state *state, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void note_warnx(struct kestul_state *state, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void note_vwarn(struct kestul_state *state, bool with_errno, const char *fmt, std::va_list ap);
