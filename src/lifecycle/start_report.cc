#include "lifecycle/start_report.h"

#include <err.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "config/exit_status.h"

namespace {

// The diagnostic of a failed start is one line; anything past this is
// dropped rather than waited for.
constexpr size_t REPORT_MAX = 4096;

// Reads fd until its end into buf; returns the bytes kept.
size_t
read_report(int fd, char *buf, size_t size)
{
	size_t len = 0;
	char discard[256];
	ssize_t n;

	for (;;) {
		if (len < size)
			n = read(fd, buf + len, size - len);
		else
			n = read(fd, discard, sizeof(discard));
		if (n == -1 && errno == EINTR)
			continue;
		if (n <= 0)
			return len;
		if (len < size)
			len += static_cast<size_t>(n);
	}
}

void
write_all(int fd, const char *buf, size_t len)
{
	while (len > 0) {
		ssize_t n = write(fd, buf, len);
		if (n == -1 && errno == EINTR)
			continue;
		if (n <= 0)
			return;
		buf += n;
		len -= static_cast<size_t>(n);
	}
}

} // namespace

void
open_start_report(struct kestul_state *state)
{
	int fds[2];

	if (!state->wait_for_start)
		return;
	if (pipe2(fds, O_CLOEXEC) == -1)
		err(STATUS_FAILURE, "pipe");
	state->start_wait_fd = fds[0];
	state->start_report_fd = fds[1];
}

void
wait_for_start_report(struct kestul_state *state)
{
	char buf[REPORT_MAX];
	size_t len;

	close(state->start_report_fd);
	len = read_report(state->start_wait_fd, buf, sizeof(buf));
	write_all(STDERR_FILENO, buf, len);
	_exit(len > 0 ? STATUS_FAILURE : 0);
}

void
fail_after_fork(const struct kestul_state *state, bool with_errno, const char *fmt, ...)
{
	std::va_list ap;
	int saved_errno = errno;

	if (state->start_report_fd >= 0)
		(void)dup2(state->start_report_fd, STDERR_FILENO);
	errno = saved_errno;
	va_start(ap, fmt);
	if (with_errno)
		vwarn(fmt, ap);
	else
		vwarnx(fmt, ap);
	va_end(ap);
	_exit(STATUS_FAILURE);
}

void
report_start_failure(const struct kestul_state *state, const char *what)
{
	char line[256];
	int len;

	len = std::snprintf(line, sizeof(line), "%s: %s: %s\n", program_invocation_short_name, what,
	    std::strerror(errno));
	if (len > 0)
		write_all(state->start_report_fd, line,
		    std::min(static_cast<size_t>(len), sizeof(line) - 1));
}

bool
relay_start_report(struct kestul_state *state, int exec_rd)
{
	char buf[REPORT_MAX];
	size_t len;

	len = read_report(exec_rd, buf, sizeof(buf));
	close(exec_rd);
	write_all(state->start_report_fd, buf, len);
	if (len > 0)
		return false;
	close(state->start_report_fd);
	state->start_report_fd = -1;
	return true;
}
