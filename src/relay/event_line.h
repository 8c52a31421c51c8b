// The supervisor's own lines (-E): what happened to the child, and every
// warning of the supervisor's, written to the sinks in use in order with the
// child's output, so that they survive -f and can be grepped beside it.
#pragma once

#include <cstdarg>

#include "config/state.h"

// Without -E does nothing.  Otherwise formats TEXT and sends it to syslog,
// when in use, as a message of its own at priority, with kestul's facility
// and tag; and to the output file, or standard output where relayed output
// goes there, as "kestul[PID]: TEXT" and a newline (stamped with -d),
// after a newline of its own when the child's last piece ended inside a
// line.  A newline in TEXT becomes a space: one event, one line.
void event_line(struct kestul_state *state, int priority, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void event_vline(struct kestul_state *state, int priority, const char *fmt, std::va_list ap);

// warn(3) and warnx(3) of the supervisor: the same line on standard error,
// and with -E the event line "warning: TEXT" at priority warning, TEXT being
// what follows "kestul: ".  A failure met while an event line is being
// written is that line's own and says nothing more.
void event_warn(struct kestul_state *state, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
void event_warnx(struct kestul_state *state, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
