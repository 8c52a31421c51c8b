#include "relay/syslog_lines.h"

#include <syslog.h>

#include <cstring>

// Every syslog consumer (grep, fail2ban, a remote collector, the daemon's
// own timestamps) takes a message for one record: several lines in one
// message would be stored as one line with "#012" in it.
void
syslog_lines(const struct kestul_state *state, const unsigned char *data, std::size_t len)
{
	while (len > 0) {
		auto *nl = static_cast<const unsigned char *>(std::memchr(data, '\n', len));
		std::size_t line = nl != nullptr ? static_cast<std::size_t>(nl - data) : len;
		// "%.*s" stops at a zero byte: a message is a C string.
		syslog(state->syslog_priority, "%.*s", static_cast<int>(line), data);
		std::size_t step = nl != nullptr ? line + 1 : len;
		data += step;
		len -= step;
	}
}
