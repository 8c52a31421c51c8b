#include "platform/write_all.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace {

// A descriptor kestul inherits may be non-blocking (a terminal multiplexer,
// a parent that set O_NONBLOCK on a shared pipe): a full pipe then answers
// EAGAIN, and dropping the rest would lose output without a word.  Waiting
// until it is writable keeps the write as blocking as it is meant to be.
bool
wait_writable(int fd)
{
	struct pollfd p = {fd, POLLOUT, 0};

	while (poll(&p, 1, -1) == -1)
		if (errno != EINTR)
			return false;
	return true;
}

} // namespace

std::size_t
write_all(int fd, const void *data, std::size_t len)
{
	const auto *bytes = static_cast<const unsigned char *>(data);
	std::size_t done = 0;

	while (done < len) {
		ssize_t n = write(fd, bytes + done, len - done);
		if (n == -1) {
			if (errno == EINTR)
				continue;
			if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_writable(fd))
				continue;
			break;
		}
		done += static_cast<std::size_t>(n);
	}
	return done;
}
