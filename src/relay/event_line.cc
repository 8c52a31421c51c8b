#include "relay/event_line.h"

#include <err.h>
#include <syslog.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "relay/output.h"

namespace {

// Room for a path of PATH_MAX and the words around it; the relay keeps what
// its reserve holds.
constexpr std::size_t EVENT_TEXT_MAX = 4096 + 256;

// A newline would make two lines of one event.
void
write_event(struct kestul_state *state, int priority, char *text)
{
	for (char *p = text; (p = std::strpbrk(p, "\r\n")) != nullptr;)
		*p = ' ';
	relay_event_line(state, priority, text);
}

// A write failure met while the relay writes out a supervisor line is that
// line's own: telling it in a line of its own would go to the same sink and
// fail the same way, again and again.
bool
writing_event(const struct kestul_state *state)
{
	return state->out.flushing && state->out.event_staged && state->out.len == 0;
}

void
event_vwarn(struct kestul_state *state, bool with_errno, const char *fmt, std::va_list ap)
{
	int saved = errno;
	std::va_list copy;

	va_copy(copy, ap);
	if (with_errno)
		vwarn(fmt, copy);
	else
		vwarnx(fmt, copy);
	va_end(copy);
	errno = saved;
	if (!state->report.log_events || writing_event(state))
		return;

	char text[EVENT_TEXT_MAX];
	int n = std::snprintf(text, sizeof(text), "warning: ");
	n += std::vsnprintf(text + n, sizeof(text) - n, fmt, ap);
	if (with_errno && static_cast<std::size_t>(n) < sizeof(text))
		std::snprintf(text + n, sizeof(text) - n, ": %s", std::strerror(saved));
	write_event(state, LOG_WARNING, text);
	errno = saved;
}

} // namespace

void
event_vline(struct kestul_state *state, int priority, const char *fmt, std::va_list ap)
{
	char text[EVENT_TEXT_MAX];

	if (!state->report.log_events)
		return;
	int saved = errno;
	std::vsnprintf(text, sizeof(text), fmt, ap);
	write_event(state, priority, text);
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
	event_vwarn(state, true, fmt, ap);
	va_end(ap);
}

void
event_warnx(struct kestul_state *state, const char *fmt, ...)
{
	std::va_list ap;

	va_start(ap, fmt);
	event_vwarn(state, false, fmt, ap);
	va_end(ap);
}
