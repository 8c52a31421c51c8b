#include "lifecycle/start_report.h"

#include <err.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string_view>

#include "config/exit_status.h"
#include "lifecycle/terminate.h"
#include "platform/write_all.h"

namespace {

// The diagnostic of a failed start is one line; anything past this is
// dropped rather than waited for.
constexpr size_t REPORT_MAX = 4096;

constexpr std::string_view STARTED_WORD = "started\n";

// What a report carried before its end.
struct report {
	bool started;          // the word, and nothing else
	std::string_view said; // the rest: what a failing process printed
};

// Reads fd until its end into buf.
struct report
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
			break;
		if (len < size)
			len += static_cast<size_t>(n);
	}
	std::string_view said(buf, len);
	bool word = said.starts_with(STARTED_WORD);
	if (word)
		said.remove_prefix(STARTED_WORD.size());
	return {word && said.empty(), said};
}

// A reader that has gone away must not end the writer: SIGPIPE is ignored
// for the write, and the disposition the command is to get put back.
void
say_started(int fd)
{
	struct sigaction ignore = {}, old;

	ignore.sa_handler = SIG_IGN;
	sigemptyset(&ignore.sa_mask);
	(void)sigaction(SIGPIPE, &ignore, &old);
	(void)write_all(fd, STARTED_WORD.data(), STARTED_WORD.size());
	(void)sigaction(SIGPIPE, &old, nullptr);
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

// The failure as warn(3) or warnx(3) says it, to the invoker when one
// waits: the one body of child_err, child_errx and the supervisor's pair.
void
tell_failure(const struct kestul_state *state, bool with_errno, const char *fmt, std::va_list ap)
{
	report_on_stderr(state);
	if (with_errno)
		vwarn(fmt, ap);
	else
		vwarnx(fmt, ap);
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

	close(state->start_report_fd);
	struct report r = read_report(state->start_wait_fd, buf, sizeof(buf));
	if (r.started)
		_exit(0);
	(void)write_all(STDERR_FILENO, r.said.data(), r.said.size());
	warnx("the command was not started");
	_exit(STATUS_FAILURE);
}

void
start_report_exec(const struct kestul_state *state)
{
	if (state->start_report_fd >= 0)
		say_started(state->start_report_fd);
}

void
start_report_succeed(struct kestul_state *state)
{
	if (state->start_report_fd < 0)
		return;
	say_started(state->start_report_fd);
	close(state->start_report_fd);
	state->start_report_fd = -1;
}

void
child_err(const struct kestul_state *state, const char *fmt, ...)
{
	std::va_list ap;

	va_start(ap, fmt);
	tell_failure(state, true, fmt, ap);
	va_end(ap);
	_exit(STATUS_FAILURE);
}

void
child_errx(const struct kestul_state *state, const char *fmt, ...)
{
	std::va_list ap;

	va_start(ap, fmt);
	tell_failure(state, false, fmt, ap);
	va_end(ap);
	_exit(STATUS_FAILURE);
}

void
supervisor_err(struct kestul_state *state, const char *fmt, ...)
{
	std::va_list ap;

	va_start(ap, fmt);
	tell_failure(state, true, fmt, ap);
	va_end(ap);
	kestul_terminate(state);
}

void
supervisor_errx(struct kestul_state *state, const char *fmt, ...)
{
	std::va_list ap;

	va_start(ap, fmt);
	tell_failure(state, false, fmt, ap);
	va_end(ap);
	kestul_terminate(state);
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
		supervisor_err(state, "pipe");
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

	if (fds[0] < 0)
		return;
	close(fds[1]);
	struct report r = read_report(fds[0], buf, sizeof(buf));
	close(fds[0]);
	if (r.started)
		return;
	// The child has said why, or ended before it could: collected here,
	// it is not restarted, and nothing of the start is left running.
	(void)write_all(state->start_report_fd, r.said.data(), r.said.size());
	(void)waitpid(state->child_pid, nullptr, 0);
	state->child_pid = -1;
	kestul_terminate(state);
}
