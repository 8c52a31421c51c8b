#include "lifecycle/start_report.h"

#include <err.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "config/exit_status.h"
#include "lifecycle/terminate.h"
#include "platform/write_all.h"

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

// Points standard error at the report when an invoker waits for one, so
// that a warning written next reaches the invoker.
void
report_on_stderr(const struct kestul_state *state)
{
	int saved_errno = errno;

	if (state->start_report_fd >= 0)
		(void)dup2(state->start_report_fd, STDERR_FILENO);
	errno = saved_errno;
}

} // namespace

void
start_report_open(struct kestul_state *state)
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
start_report_wait(struct kestul_state *state)
{
	char buf[REPORT_MAX];
	size_t len;

	close(state->start_report_fd);
	len = read_report(state->start_wait_fd, buf, sizeof(buf));
	write_all(STDERR_FILENO, buf, len);
	_exit(len > 0 ? STATUS_FAILURE : 0);
}

void
child_err(const struct kestul_state *state, const char *fmt, ...)
{
	std::va_list ap;

	report_on_stderr(state);
	va_start(ap, fmt);
	vwarn(fmt, ap);
	va_end(ap);
	_exit(STATUS_FAILURE);
}

void
child_errx(const struct kestul_state *state, const char *fmt, ...)
{
	std::va_list ap;

	report_on_stderr(state);
	va_start(ap, fmt);
	vwarnx(fmt, ap);
	va_end(ap);
	_exit(STATUS_FAILURE);
}

void
start_report_fail(struct kestul_state *state, const char *what)
{
	report_on_stderr(state);
	warn("%s", what);
	kestul_terminate(state);
}

void
start_report_succeed(struct kestul_state *state)
{
	if (state->start_report_fd < 0)
		return;
	close(state->start_report_fd);
	state->start_report_fd = -1;
}

void
start_report_warnx(struct kestul_state *state, const char *fmt, ...)
{
	char line[512];
	std::va_list ap;
	int len = std::snprintf(line, sizeof(line), "%s: ", program_invocation_short_name);

	va_start(ap, fmt);
	if (len > 0 && static_cast<size_t>(len) < sizeof(line))
		len += std::vsnprintf(line + len, sizeof(line) - static_cast<size_t>(len), fmt, ap);
	va_end(ap);
	if (len <= 0)
		return;
	size_t n = std::min(static_cast<size_t>(len), sizeof(line) - 2);
	line[n++] = '\n';
	write_all(state->start_report_fd, line, n);
}

void
exec_report_open(struct kestul_state *state, int fds[2])
{
	fds[0] = fds[1] = -1;
	if (state->start_report_fd >= 0 && pipe2(fds, O_CLOEXEC) == -1)
		start_report_fail(state, "pipe");
}

void
exec_report_take(struct kestul_state *state, const int fds[2])
{
	if (fds[1] < 0)
		return;
	close(fds[0]);
	close(state->start_report_fd);
	state->start_report_fd = fds[1];
}

void
exec_report_wait(struct kestul_state *state, const int fds[2])
{
	char buf[REPORT_MAX];
	size_t len;

	if (fds[0] < 0)
		return;
	close(fds[1]);
	len = read_report(fds[0], buf, sizeof(buf));
	close(fds[0]);
	if (len == 0)
		return;
	write_all(state->start_report_fd, buf, len);
	// The child has said why and is ending: collected here, it is not
	// restarted, and nothing of the start is left running.
	(void)waitpid(state->child_pid, nullptr, 0);
	state->child_pid = -1;
	kestul_terminate(state);
}
