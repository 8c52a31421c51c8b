#include "relay/syslog_lines.h"

#include <algorithm>
#include <cstring>

#include "relay/syslog_send.h"

// Every syslog consumer (grep, fail2ban, a remote collector, the daemon's
// own timestamps) takes a message for one record: several lines in one
// message would be stored as one line with "#012" in it.
std::size_t
syslog_lines(struct kestul_state *state, const unsigned char *data, std::size_t len,
    std::size_t piece)
{
	std::size_t at = 0;

	while (at < len) {
		std::size_t left = len - at;
		auto *nl = static_cast<const unsigned char *>(
		    std::memchr(data + at, '\n', std::min(left, piece)));
		std::size_t msg, step;
		if (nl != nullptr && static_cast<std::size_t>(nl - (data + at)) < piece) {
			msg = static_cast<std::size_t>(nl - (data + at));
			step = msg + 1;
		} else {
			msg = step = std::min(left, piece);
		}
		if (syslog_send(state, state->syslog_priority, data + at, msg) == SYSLOG_FULL)
			break;
		at += step;
	}
	return at;
}
