#include "relay/event_line.h"

#include <err.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "relay/streams.h"
#include "relay/timestamp.h"

namespace {

// Room for a path of PATH_MAX and the words around it.
constexpr std::size_t EVENT_TEXT_MAX = 4096 + 256;

void
write_event(struct kestul_state *state, int priority, char *text)
{
	for (char *p = text; (p = std::strpbrk(p, "\r\n")) != nullptr;)
		*p = ' ';
	state->report.writing = true;
	if (state->syslog_enabled)
		syslog(priority, "%s", text);

	// A newline, a stamp, "kestul[PID]: ", the text and its newline.
	unsigned char line[1 + STAMP_LEN + 32 + EVENT_TEXT_MAX + 1];
	std::size_t n = 0;
	if (state->streams_mid_line)
		line[n++] = '\n';
	if (state->timestamps) {
		struct timespec now;
		clock_gettime(CLOCK_REALTIME, &now);
		timestamp_format(state, &now, reinterpret_cast<char *>(line + n));
		n += STAMP_LEN;
	}
	int len = std::snprintf(reinterpret_cast<char *>(line + n), sizeof(line) - n, "kestul[%d]: %s\n",
	    static_cast<int>(getpid()), text);
	if (len > 0) {
		n += static_cast<std::size_t>(len);
		write_streams(line, n, state);
	}
	// What the child writes next starts a line of its own in the file,
	// and with -d one that has its stamp.
	state->stamps.line_continues = false;
	state->report.writing = false;
}

void
event_vwarn(struct kestul_state *state, bool with_errno, const char *fmt, std::va_list ap)
{
	int saved = errno;
	std::va_list copy;

	if (state->report.writing)
		return;
	va_copy(copy, ap);
	if (with_errno)
		vwarn(fmt, copy);
	else
		vwarnx(fmt, copy);
	va_end(copy);
	if (!state->report.log_events)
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

	if (!state->report.log_events || state->report.writing)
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
