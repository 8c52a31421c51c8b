#include "relay/streams.h"

#include <err.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>

#include "platform/safe_open.h"
#include "relay/pace.h"
#include "relay/warnings.h"

namespace {

// How a descriptor is written without waiting.  kestul must not set
// O_NONBLOCK on a descriptor it shares with other processes (an inherited
// standard output): the flag belongs to the open file, which its invoker's
// shell or terminal also uses.
constexpr int KIND_PLAIN = 1;  // a regular file, or opened non-blocking: write(2)
constexpr int KIND_SEND = 2;   // a socket: send(2) with MSG_DONTWAIT
constexpr int KIND_POLL = 3;   // a blocking pipe or terminal: poll(2) for room first,
                               // then at most PIPE_BUF bytes, which a pipe with room
                               // takes whole
constexpr int KIND_MASK = 7;
constexpr int KIND_PIPE = 8;   // a pipe or FIFO: whole lines within PIPE_BUF

// The rest of the line a full disk cut, file_tail_len bytes: as long as
// the longest write can leave, so that no line runs into the next.  Out of
// the state record, so that its pages are touched only once a disk fills.
unsigned char file_tail[FILE_TAIL_SIZE];

int
kind_of(struct kestul_state *state, int fd)
{
	struct relay_batch *out = &state->out;
	if (out->kind_fd == fd)
		return out->kind;
	struct stat st;
	int kind = KIND_POLL;
	if (fstat(fd, &st) == 0) {
		int fl = fcntl(fd, F_GETFL);
		if (S_ISREG(st.st_mode))
			kind = KIND_PLAIN;
		else if (S_ISSOCK(st.st_mode))
			kind = KIND_SEND;
		else if (fl != -1 && (fl & O_NONBLOCK))
			kind = KIND_PLAIN;
		if (S_ISFIFO(st.st_mode))
			kind |= KIND_PIPE;
	}
	out->kind_fd = fd;
	out->kind = kind;
	return kind;
}

// One write that does not wait: write(2)'s result, -1 with EAGAIN when the
// descriptor is full.
ssize_t
write_nowait(int fd, int kind, const unsigned char *data, std::size_t len)
{
	if ((kind & KIND_PIPE) && len > PIPE_BUF) {
		auto *nl = static_cast<const unsigned char *>(memrchr(data, '\n', PIPE_BUF));
		len = nl != nullptr ? static_cast<std::size_t>(nl - data) + 1 : PIPE_BUF;
	}
	switch (kind & KIND_MASK) {
	case KIND_SEND:
		return send(fd, data, len, MSG_DONTWAIT | MSG_NOSIGNAL);
	case KIND_POLL: {
		struct pollfd p = {fd, POLLOUT, 0};
		int ready = poll(&p, 1, 0);
		if (ready == -1)
			return -1;
		// A reader gone shows as POLLERR: the write tells EPIPE.
		if (ready == 0) {
			errno = EAGAIN;
			return -1;
		}
		len = std::min<std::size_t>(len, PIPE_BUF);
		break;
	}
	default:
		break;
	}
	return write(fd, data, len);
}

// Writes as much of data as fd takes now.  Returns the bytes written;
// *failed is set when a write failed otherwise than for want of room (errno
// tells why).
std::size_t
write_some(struct kestul_state *state, int fd, const unsigned char *data, std::size_t len,
    bool *failed)
{
	int kind = kind_of(state, fd);
	std::size_t done = 0;

	*failed = false;
	while (done < len) {
		ssize_t n = write_nowait(fd, kind, data + done, len - done);
		if (n > 0) {
			done += static_cast<std::size_t>(n);
			continue;
		}
		if (n == -1 && errno == EINTR)
			continue;
		if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
			relay_wait_for_room(state, fd);
			break;
		}
		*failed = true;
		break;
	}
	return done;
}

// A full disk cuts a write: its head is in the file, the rest of the line
// it cut is kept and goes first once a write succeeds again, so that the
// line is whole.  Until then everything else is dropped whole, and warned.
std::size_t
write_output_file(struct kestul_state *state, const unsigned char *data, std::size_t len)
{
	bool failed;

	if (state->file_tail_len > 0) {
		std::size_t n = write_some(state, state->output_fd, file_tail,
		    state->file_tail_len, &failed);
		state->file_tail_len -= n;
		std::memmove(file_tail, file_tail + n, state->file_tail_len);
		if (failed) {
			note_warn(state, "write");
			return len;
		}
		if (state->file_tail_len > 0)
			return 0;
		state->out.stream_mid_line = false;
	}
	std::size_t n = write_some(state, state->output_fd, data, len, &failed);
	if (n > 0)
		state->out.stream_mid_line = data[n - 1] != '\n';
	if (!failed)
		return n;
	int saved = errno;
	if (state->out.stream_mid_line && n < len) {
		// The rest of the cut line, up to its newline.
		std::size_t keep = len - n;
		if (auto *nl = static_cast<const unsigned char *>(std::memchr(data + n, '\n', keep)))
			keep = static_cast<std::size_t>(nl - (data + n)) + 1;
		keep = std::min(keep, sizeof(file_tail));
		std::memcpy(file_tail, data + n, keep);
		state->file_tail_len = keep;
	}
	errno = saved;
	note_warn(state, "write");
	return len;
}

} // namespace

int
stream_fd(const struct kestul_state *state)
{
	if (state->output_fd != -1)
		return state->output_fd;
	if (state->noclose && !state->syslog_enabled)
		return STDOUT_FILENO;
	return -1;
}

std::size_t
write_streams(const unsigned char *data, std::size_t len, struct kestul_state *state)
{
	int fd = stream_fd(state);

	if (fd == -1)
		return len;
	if (fd == state->output_fd)
		return write_output_file(state, data, len);
	bool failed;
	std::size_t n = write_some(state, fd, data, len, &failed);
	if (n > 0)
		state->out.stream_mid_line = data[n - 1] != '\n';
	// A reader of standard output that has gone takes nothing more.
	return failed ? len : n;
}

int
open_output_anew(struct kestul_state *state)
{
	const char *why;
	int fd = open_output_path(state->output_file, state->output_file_mode, &why);
	if (fd == -1) {
		if (why != nullptr)
			note_warnx(state, "reopen %s: refusing %s", state->output_file, why);
		else
			note_warn(state, "reopen %s", state->output_file);
	}
	return fd;
}

void
replace_output_file(struct kestul_state *state, int fd)
{
	// The tail of a cut line belongs to the file that holds its head: kept
	// when the path still names that file (a SIGHUP without a rotation),
	// else tried once more there, and the new file starts with a whole
	// line.
	struct stat was, now;
	bool same = fd >= 0 && state->output_fd >= 0 && fstat(fd, &now) == 0 &&
	    fstat(state->output_fd, &was) == 0 && was.st_dev == now.st_dev && was.st_ino == now.st_ino;
	if (state->output_fd >= 0) {
		if (!same && state->file_tail_len > 0) {
			bool failed;
			(void)write_some(state, state->output_fd, file_tail, state->file_tail_len,
			    &failed);
		}
		relay_forget_fd(state, state->output_fd);
		close(state->output_fd);
	}
	state->output_fd = fd;
	state->out.kind_fd = -1;
	if (same)
		return;
	state->file_tail_len = 0;
	state->out.stream_mid_line = false;
	// A new file starts with a stamped line, even halfway through a long
	// one.
	state->stamps.line_continues = false;
}
