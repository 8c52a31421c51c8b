/*
 * Formats the supervisor's printf-style lines and passes them to the relay, events directly and
 * warnings by way of the notes in state->warnings.
 */
#include "relay/event_line.h"

#include <cerrno>
#include <cstdio>

#include "relay/output.h"
#include "relay/warnings.h"

namespace {

// Room for a path of PATH_MAX and the words around it; the relay keeps what
// its reserve holds.
constexpr std::size_t EVENT_TEXT_MAX = 4096 + 256;

} // namespace

void
event_vline(struct kestul_state *state, int priority, const char *fmt, std::va_list ap)
{
	char text[EVENT_TEXT_MAX];

	if (!state->report.log_events)
		return;
	int saved = errno;
	// A text over 4351 bytes is cut there, and still ends in a null.
	std::vsnprintf(text, sizeof(text), fmt, ap);
	relay_event_line(state, priority, text);
	errno = saved;
}

void
event_line(struct kestul_state *state, int priority, const char *fmt, ...)
{
	std::va_list ap;

	va_start(ap, fmt);
	event_vline(state, priority, fmt, ap);
	va_end(ap);
}

void
event_warn(struct kestul_state *state, const char *fmt, ...)
{
	std::va_list ap;

	va_start(ap, fmt);
	note_vwarn(state, true, fmt, ap);
	va_end(ap);
	// A note by itself reaches no sink: posting makes it a supervisor line, unless one is being
	// written out just then.
	relay_post_warnings(state);
}

void
event_warnx(struct kestul_state *state, const char *fmt, ...)
{
	std::va_list ap;

	va_start(ap, fmt);
	note_vwarn(state, false, fmt, ap);
	va_end(ap);
	relay_post_warnings(state);
}
