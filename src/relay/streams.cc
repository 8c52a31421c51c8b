#include "relay/streams.h"

#include <err.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstring>

#include "platform/safe_open.h"
#include "platform/write_all.h"
#include "relay/event_line.h"

namespace {

// A full disk cuts a chunk: its head is in the file, its tail is kept and
// goes first once a write succeeds again, so that the line it belongs to
// is whole.  Until then every chunk is dropped whole, and warned.
void
write_output_file(struct kestul_state *state, const unsigned char *data, std::size_t len)
{
	if (state->file_tail_len > 0) {
		std::size_t n = write_all(state->output_fd, state->file_tail, state->file_tail_len);
		state->file_tail_len -= n;
		std::memmove(state->file_tail, state->file_tail + n, state->file_tail_len);
		if (state->file_tail_len > 0) {
			event_warn(state, "write");
			return;
		}
	}
	std::size_t n = write_all(state->output_fd, data, len);
	if (n < len) {
		int saved = errno;
		if (n > 0) {
			// A stamped chunk can be longer than the tail holds: then
			// only the rest of the cut line is kept, and the whole
			// lines after it are lost with the chunks that follow.
			std::size_t keep = len - n;
			if (keep > sizeof(state->file_tail)) {
				auto *nl = static_cast<const unsigned char *>(
				    std::memchr(data + n, '\n', keep));
				assert(nl != nullptr);
				keep = static_cast<std::size_t>(nl - (data + n)) + 1;
			}
			assert(keep <= sizeof(state->file_tail));
			std::memcpy(state->file_tail, data + n, keep);
			state->file_tail_len = keep;
		}
		errno = saved;
		event_warn(state, "write");
	}
}

} // namespace

void
write_streams(const unsigned char *data, std::size_t len, struct kestul_state *state)
{
	if (state->output_fd != -1)
		write_output_file(state, data, len);
	// Every byte, zero bytes included: standard output is a byte stream.
	if (state->noclose && !state->syslog_enabled && state->output_fd == -1)
		(void)write_all(STDOUT_FILENO, data, len);
	if (len > 0)
		state->streams_mid_line = data[len - 1] != '\n';
}

void
reopen_output_file(struct kestul_state *state)
{
	const char *why;
	int fd = open_output_path(state->output_file, state->output_file_mode, &why);
	// Any other failure stays silent, as it always has: the output simply
	// falls back.  A refusal means someone planted a file: say so.
	if (why != nullptr)
		event_warnx(state, "reopen %s: refusing %s", state->output_file, why);

	// The tail of a cut line belongs to the file that holds its head.
	if (state->output_fd >= 0) {
		(void)write_all(state->output_fd, state->file_tail, state->file_tail_len);
		close(state->output_fd);
	}
	state->file_tail_len = 0;
	state->output_fd = fd;
	// A new file starts with a stamped line, even halfway through a long
	// one.
	state->stamps.line_continues = false;
	state->streams_mid_line = false;
}
