/*
 * Both wrappers feed note_vwarn, which prints on standard error and, when log_events is set,
 * appends the text with its zero byte behind those already in state->warnings.
 */
#include "relay/warnings.h"

#include <err.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

void
note_vwarn(struct kestul_state *state, bool with_errno, const char *fmt, std::va_list ap)
{
	struct warning_notes *notes = &state->warnings;
	int saved = errno;
	std::va_list copy;

	// vwarn uses up the list it walks, and vsnprintf still needs ap.
	va_copy(copy, ap);
	if (with_errno)
		vwarn(fmt, copy);
	else
		vwarnx(fmt, copy);
	va_end(copy);
	errno = saved;
	if (!state->report.log_events)
		return;

	char text[sizeof(notes->text)];
	int n = std::snprintf(text, sizeof(text), "warning: ");
	n += std::vsnprintf(text + n, sizeof(text) - n, fmt, ap);
	// vsnprintf returns the length the whole text wanted, so for a cut text n reaches the buffer
	// size or passes it, and size minus n would wrap around.
	if (with_errno && static_cast<std::size_t>(n) < sizeof(text))
		std::snprintf(text + n, sizeof(text) - n, ": %s", std::strerror(saved));
	std::size_t len = std::strlen(text) + 1;
	if (notes->len + len > sizeof(notes->text))
		notes->dropped++;
	else {
		std::memcpy(notes->text + notes->len, text, len);
		notes->len += len;
	}
	errno = saved;
}

void
note_warn(struct kestul_state *state, const char *fmt, ...)
{
	std::va_list ap;

	va_start(ap, fmt);
	note_vwarn(state, true, fmt, ap);
	va_end(ap);
}

void
note_warnx(struct kestul_state *state, const char *fmt, ...)
{
	std::va_list ap;

	va_start(ap, fmt);
	note_vwarn(state, false, fmt, ap);
	va_end(ap);
}
