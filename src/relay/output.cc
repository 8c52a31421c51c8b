#include "relay/output.h"

#include <cassert>

#include "relay/streams.h"
#include "relay/syslog_lines.h"
#include "relay/timestamp.h"

void
do_output(const unsigned char *data, std::size_t len, struct kestul_state *state)
{
	assert(len <= LBUF_SIZE);

	if (len == 0)
		return;
	if (state->syslog_enabled)
		syslog_lines(state, data, len);
	// Syslog stamps its messages itself: -d is for the byte streams.
	if (state->timestamps)
		timestamp_lines(data, len, state);
	else
		write_streams(data, len, state);
}
