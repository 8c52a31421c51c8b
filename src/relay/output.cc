#include "relay/output.h"

#include <err.h>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>

#include "relay/timestamp.h"

namespace {

// Writes the whole chunk: a short write to a pipe or a nearly full disk
// would otherwise silently drop the rest of a line.
int
write_all(int fd, const unsigned char *data, std::size_t len)
{
	while (len > 0) {
		ssize_t n = write(fd, data, len);
		if (n == -1) {
			if (errno == EINTR)
				continue;
			return -1;
		}
		data += n;
		len -= static_cast<std::size_t>(n);
	}
	return 0;
}

} // namespace

void
do_output(const unsigned char *data, std::size_t len, struct kestul_state *state)
{
	assert(len <= LBUF_SIZE);

	if (len == 0)
		return;
	// A syslog message cannot carry a zero byte; it ends there.
	if (state->syslog_enabled)
		syslog(state->syslog_priority, "%.*s", static_cast<int>(len), data);
	// Syslog stamps its messages itself: -d is for the byte streams.
	if (state->timestamps)
		timestamp_lines(data, len, state);
	else
		write_streams(data, len, state);
}

void
write_streams(const unsigned char *data, std::size_t len, struct kestul_state *state)
{
	if (state->output_fd != -1 && write_all(state->output_fd, data, len) == -1)
		warn("write");
	// Every byte, zero bytes included: standard output is a byte stream.
	if (state->noclose && !state->syslog_enabled && state->output_fd == -1)
		(void)write_all(STDOUT_FILENO, data, len);
}

void
reopen_output_file(struct kestul_state *state)
{
	int fd = open(state->output_file, O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC,
	    state->output_file_mode);

	if (state->output_fd >= 0)
		close(state->output_fd);
	state->output_fd = fd;
	// A new file starts with a stamped line, even halfway through a long
	// one.
	state->stamps.line_continues = false;
}
