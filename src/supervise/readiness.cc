#include "supervise/readiness.h"

#include <err.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "config/exit_status.h"
#include "lifecycle/start_report.h"
#include "platform/notify_socket.h"
#include "platform/process_uids.h"
#include "relay/event_line.h"
#include "supervise/events.h"
#include "supervise/notify_message.h"
#include "supervise/queue.h"
#include "supervise/stop.h"

namespace {

// The longest datagram read as a message; a longer one is dropped whole.
constexpr std::size_t DATAGRAM_MAX = 4096;
// Datagrams taken per read event: a sender that floods the socket delays
// signals and timers by no more than this many.
constexpr int DATAGRAMS_PER_EVENT = 32;
// Taken at the end of a run, for what was sent before the command ended.
constexpr int DATAGRAMS_AT_END = 1024;
// The most one EXTEND_TIMEOUT_USEC moves the timeout: the longest
// --ready-timeout.
constexpr std::uint64_t EXTEND_MAX_USEC = 86400ULL * 1000000;

constexpr long long NS_PER_SEC = 1000000000LL;

long long
ns_of(const struct timespec &t)
{
	return static_cast<long long>(t.tv_sec) * NS_PER_SEC + t.tv_nsec;
}

struct timespec
timespec_of(long long ns)
{
	struct timespec t;
	t.tv_sec = static_cast<time_t>(ns / NS_PER_SEC);
	t.tv_nsec = static_cast<long>(ns % NS_PER_SEC);
	return t;
}

long long
now_ns()
{
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return ns_of(now);
}

// The invoker waits for this run: the first, with -w, exec confirmed.
bool
invoker_waits(const struct kestul_state *state)
{
	return state->start_report_fd >= 0;
}

void
arm_ready_timer(struct kestul_state *state)
{
	long long left = ns_of(state->ready.deadline) - now_ns();
	long long ms = left <= 0 ? 0 : (left + 999999) / 1000000;

	start_ready_timer(state, ms);
	state->ready.timer_armed = true;
}

// The whole seconds from the fork to the deadline: the ready timeout, or
// more after EXTEND_TIMEOUT_USEC.
long long
timeout_seconds(const struct kestul_state *state)
{
	long long ns = ns_of(state->ready.deadline) - ns_of(state->child_started);
	return (ns + NS_PER_SEC - 1) / NS_PER_SEC;
}

void
become_ready(struct kestul_state *state)
{
	if (state->ready.ready)
		return;
	state->ready.ready = true;
	state->ready.timer_armed = false;
	event_ready(state);
	if (invoker_waits(state))
		start_report_succeed(state);
}

void
serve_message(struct kestul_state *state, std::string_view datagram)
{
	struct notify_message msg;

	if (!parse_notify_message(datagram, &msg))
		return;
	if (msg.has_status) {
		char text[STATUS_TEXT_MAX];
		notify_status_text(msg.status, text, sizeof(text));
		// A service that repeats itself rewrites no file.
		if (std::strcmp(text, state->ready.status) != 0) {
			std::memcpy(state->ready.status, text, sizeof(text));
			event_notify_status(state);
		}
	}
	if (msg.stopping)
		event_notify_stopping(state);
	if (msg.has_errno)
		event_notify_errno(state, msg.error_number);
	if (msg.has_extend && !state->ready.ready && state->ready.timer_armed) {
		std::uint64_t usec = msg.extend_usec < EXTEND_MAX_USEC ? msg.extend_usec : EXTEND_MAX_USEC;
		long long until = now_ns() + static_cast<long long>(usec) * 1000;
		if (until > ns_of(state->ready.deadline)) {
			state->ready.deadline = timespec_of(until);
			arm_ready_timer(state);
		}
	}
	if (msg.ready)
		become_ready(state);
}

// Whom the command's process runs as now.  A daemon that drops its
// privileges itself sends as the user it became; -u's user is the one the
// child became before the exec.  Kept for the end of the run, when the
// process is gone.
void
note_command_uids(struct kestul_state *state)
{
	struct readiness_run *r = &state->ready;
	uid_t real, effective;

	if (state->child_pid <= 0 || process_uids(state->child_pid, &real, &effective) == -1)
		return;
	r->command_uids[0] = real;
	r->command_uids[1] = effective;
	r->command_uids_known = true;
}

// Root, kestul's own user, and the command's.
bool
heard(const struct readiness_run *r, uid_t uid)
{
	return uid == 0 || uid == r->uid ||
	       (r->command_uids_known && (uid == r->command_uids[0] || uid == r->command_uids[1]));
}

// Takes up to limit datagrams; those of any other user, those too long and
// those without credentials say nothing.
void
read_datagrams(struct kestul_state *state, int limit)
{
	char buf[DATAGRAM_MAX];
	struct notify_datagram got;

	note_command_uids(state);
	for (int i = 0; i < limit && state->ready.fd >= 0; i++) {
		int n = notify_socket_receive(state->ready.fd, buf, sizeof(buf), &got);
		// None left, or a failure (ENOMEM and the like) that the next
		// event tries again.
		if (n <= 0)
			return;
		if (got.truncated || !got.has_sender)
			continue;
		if (!heard(&state->ready, got.uid))
			continue;
		serve_message(state, std::string_view(buf, got.len));
	}
}

// The ready pipe: a newline anywhere makes the run ready; whatever else
// comes is read and dropped until the command closes its end.
void
read_ready_pipe(struct kestul_state *state, int limit)
{
	char buf[512];

	for (int i = 0; i < limit; i++) {
		ssize_t n = read(state->ready.fd, buf, sizeof(buf));
		if (n == -1 && errno == EINTR)
			continue;
		if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK))
			return;
		if (n <= 0) {
			// Ended without a newline the run stays not ready;
			// closing here ends the registration as well.
			close(state->ready.fd);
			state->ready.fd = -1;
			return;
		}
		if (std::memchr(buf, '\n', static_cast<std::size_t>(n)) != nullptr)
			become_ready(state);
	}
}

void
read_ready_source(struct kestul_state *state, int limit)
{
	if (state->ready.fd < 0)
		return;
	if (state->notify)
		read_datagrams(state, limit);
	else
		read_ready_pipe(state, limit);
}

[[noreturn]] void
open_failed(struct kestul_state *state, const char *what)
{
	supervisor_err(state, "%s", what);
}

} // namespace

bool
readiness_enabled(const struct kestul_state *state)
{
	return state->notify || state->ready_fd >= 0;
}

void
readiness_open(struct kestul_state *state)
{
	struct readiness_run *r = &state->ready;

	*r = {};
	r->fd = -1;
	r->child_fd = -1;
	if (state->notify) {
		if ((r->fd = notify_socket_open(r->socket_name)) == -1)
			open_failed(state, "notify socket");
		r->uid = geteuid();
	} else if (state->ready_fd >= 0) {
		int fds[2];
		// Only the supervisor's end is non-blocking: the command's is
		// as any descriptor it is given.
		if (pipe2(fds, O_CLOEXEC) == -1 || fcntl(fds[0], F_SETFL, O_NONBLOCK) == -1)
			open_failed(state, "ready pipe");
		r->fd = fds[0];
		r->child_fd = fds[1];
	} else {
		return;
	}
	register_read(state, r->fd);
}

void
readiness_watch(struct kestul_state *state)
{
	struct readiness_run *r = &state->ready;

	if (r->child_fd >= 0) {
		close(r->child_fd);
		r->child_fd = -1;
	}
	if (r->fd < 0)
		return;
	r->deadline = timespec_of(ns_of(state->child_started) +
	    static_cast<long long>(state->ready_timeout) * NS_PER_SEC);
	arm_ready_timer(state);
}

void
readiness_child_signalled(struct kestul_state *state)
{
	if (state->notify && state->ready.fd >= 0)
		note_command_uids(state);
}

bool
readiness_serve_read(struct kestul_state *state, std::uintptr_t ident)
{
	if (state->ready.fd < 0 || ident != static_cast<std::uintptr_t>(state->ready.fd))
		return false;
	read_ready_source(state, DATAGRAMS_PER_EVENT);
	return true;
}

void
readiness_timeout(struct kestul_state *state)
{
	struct readiness_run *r = &state->ready;

	if (!r->timer_armed || r->ready)
		return;
	// Moved by EXTEND_TIMEOUT_USEC after this expiry was on its way.
	if (now_ns() < ns_of(r->deadline)) {
		arm_ready_timer(state);
		return;
	}
	r->timer_armed = false;
	if (state->mode != MODE_SUPERVISING)
		return;
	if (!invoker_waits(state)) {
		event_warnx(state, "command not ready within %lld s", timeout_seconds(state));
		return;
	}
	start_report_warnx(state, "command not ready within %lld s", timeout_seconds(state));
	r->start_failed = true;
	stop_service(state);
}

void
readiness_end_run(struct kestul_state *state)
{
	struct readiness_run *r = &state->ready;
	char how[64];

	if (r->child_fd >= 0) {
		close(r->child_fd);
		r->child_fd = -1;
	}
	read_ready_source(state, DATAGRAMS_AT_END);
	if (invoker_waits(state) && readiness_enabled(state) && !r->ready && !r->start_failed) {
		// "status 3", "signal SIGKILL"
		child_end_text(state->child_status, how, sizeof(how));
		start_report_warnx(state, "command %s %s before it was ready",
		    WIFSIGNALED(state->child_status) ? "killed by" : "exited with", how);
		r->start_failed = true;
		state->restart_enabled = false;
	}
	if (r->fd >= 0) {
		close(r->fd);
		r->fd = -1;
	}
	r->timer_armed = false;
}
