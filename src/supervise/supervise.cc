#include "supervise/supervise.h"

#include <err.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cassert>
#include <cstdint>
#include <cstring>

#include "lifecycle/run_command.h"
#include "lifecycle/start_report.h"
#include "lifecycle/terminate.h"
#include "platform/event_queue.h"
#include "platform/oom_protect.h"
#include "platform/pidfile.h"
#include "platform/proctitle.h"
#include "relay/event_line.h"
#include "relay/listen_child.h"
#include "relay/output.h"
#include "supervise/backoff.h"
#include "supervise/child_output.h"
#include "supervise/events.h"
#include "supervise/queue.h"
#include "supervise/readiness.h"
#include "supervise/reap.h"
#include "supervise/restart.h"
#include "supervise/stop.h"

namespace {

// The most an unprivileged process may ask for by default (pipe-max-size).
constexpr int PIPE_BUFFER_SIZE = 1 << 20;

// With SIGCHLD ignored the kernel reaps the child by itself and no SIGCHLD
// is ever queued: the supervisor would wait forever.  With SIGPIPE at its
// default, a reader of the output file or of standard output that goes away
// kills the supervisor, leaving its pidfiles and orphaning the child; a
// failed write is reported instead.
void
set_supervisor_dispositions(struct kestul_state *state)
{
	struct sigaction old;

	if (sigaction(SIGCHLD, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) {
		state->sigchld_ignored = true;
		signal(SIGCHLD, SIG_DFL);
	}
	if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
		state->sigpipe_default = true;
		signal(SIGPIPE, SIG_IGN);
	}
}

void
handle_signal(struct kestul_state *state, int sig)
{
	switch (sig) {
	case SIGCHLD:
		readiness_child_signalled(state);
		reap_child(state);
		// With -g the cycle goes on while members of the child's group
		// remain; their stop starts with the child's end.
		if (state->mode == MODE_CHILD_GONE)
			stop_child_group(state);
		break;
	case SIGTERM:
		stop_service(state);
		break;
	case SIGHUP:
		serve_sighup(state);
		break;
	default:
		break;
	}
}

void
handle_timer(struct kestul_state *state, std::uintptr_t ident)
{
	switch (ident) {
	case KILL_TIMER:
		serve_kill_timer(state);
		break;
	case GROUP_TIMER:
		serve_group_timer(state);
		break;
	case DROP_TIMER:
		if (state->stop.drop_timer_armed)
			relay_drop(state);
		break;
	case READY_TIMER:
		readiness_timeout(state);
		break;
	default:
		// RESTART_TIMER belongs to the wait between two cycles.
		break;
	}
}

// Registers the pipe, forks the child and, under -w, learns from it whether
// the command was executed; a waiting invoker is told once it was.  The
// child never returns.  Returns false when the fork failed: mode
// MODE_CHILD_GONE, both pipe ends closed.
bool
start_child(struct kestul_state *state)
{
	int exec_report[2];

	register_pipe(state);
	readiness_open(state);
	backoff_child_started(state);
	exec_report_open(state, exec_report);
	state->child_pid = fork();
	if (state->child_pid == -1) {
		if (state->start_report_fd >= 0)
			supervisor_err(state, "fork");
		event_warn(state, "fork");
		close(state->pipe_rd);
		close(state->pipe_wr);
		state->pipe_rd = -1;
		state->pipe_wr = -1;
		readiness_end_run(state);
		state->mode = MODE_CHILD_GONE;
		return false;
	}
	enter_child_group(state);
	if (state->child_pid == 0) {
		close(state->kq);
		exec_report_take(state, exec_report);
		attach_child_output(state);
		run_command(state);
	}
	exec_report_wait(state, exec_report);
	readiness_watch(state);
	// Started means executed, or with -N and --ready-fd ready: then the
	// cycle tells the invoker (readiness.h).
	if (!readiness_enabled(state))
		start_report_succeed(state);

	// From here on the pipe ends when the child and its descendants have
	// closed their copies of the write end.
	close(state->pipe_wr);
	state->pipe_wr = -1;
	setproctitle("%s[%d]", state->title, state->child_pid);
	event_child_started(state);
	return true;
}

// Serves the child's output, the signals and the stop's timers until the
// cycle is over.
void
serve_cycle(struct kestul_state *state)
{
	struct kevent event;

	// With -g the cycle ends only with the child's whole group: a restart
	// must not meet what is left of the run before.
	// Output a full sink has not taken holds the cycle too: as long as it
	// takes, or, once stopping with the child gone, RELAY_STOP_WAIT.
	while (state->mode != MODE_CHILD_GONE || state->stop.group > 0 || relay_busy(state)) {
		if (state->mode == MODE_CHILD_GONE && state->stop.sigterm &&
		    !state->stop.drop_timer_armed && relay_busy(state)) {
			start_drop_timer(state);
			state->stop.drop_timer_armed = true;
		}
		int n = wait_event(state, &event);
		if (n == -1)
			supervisor_err(state, "kevent wait");
		if (n == 0)
			continue;
		if (event.flags & EV_ERROR)
			supervisor_errx(state, "Event error: %s",
			    std::strerror(static_cast<int>(event.data)));
		switch (event.filter) {
		case EVFILT_READ:
			if (readiness_serve_read(state, event.ident))
				break;
			// Besides readiness's, the pipe is the only descriptor
			// registered; a report for any other number says nothing
			// of it, and reading the pipe on such a report could
			// block.
			if (event.ident == static_cast<std::uintptr_t>(state->pipe_rd) &&
			    event.data > 0 && !relay_busy(state))
				(void)listen_child_bulk(state);
			break;
		case EVFILT_WRITE:
			relay_writable(state, static_cast<int>(event.ident));
			break;
		case EVFILT_SIGNAL:
			handle_signal(state, static_cast<int>(event.ident));
			break;
		case EVFILT_TIMER:
			handle_timer(state, event.ident);
			break;
		default:
			assert(!"Unexpected kevent filter type");
		}
		// A full sink may have held the child's last bytes up.
		event_child_end_drained(state);
	}
}

void
end_cycle(struct kestul_state *state)
{
	event_child_end_drained(state);
	readiness_end_run(state);
	end_stop(state);
	close(state->pipe_rd);
	state->pipe_rd = -1;
	// The pipe took its registration with it.
	state->out.pipe_paused = false;
	// Between two runs the child pidfile exists but names nobody.
	if (state->child_pidfh != nullptr && state->restart_enabled)
		pidfile_truncate(state->child_pidfh);
}

} // namespace

void
kestul_eventloop(struct kestul_state *state)
{
	if (!start_child(state))
		return;
	serve_cycle(state);
	end_cycle(state);
}

void
supervise(struct kestul_state *state)
{
	int fds[2];

	set_supervisor_dispositions(state);
	// The queue blocks SIGTERM and SIGHUP as it registers them; until then
	// they are ignored and the kernel drops them.  Once the pidfile names
	// the supervisor, an init script may stop it at any moment.
	open_event_queue(state);
	adopt_group_orphans(state);
	// A pidfile that names nobody cannot stop the service: no start.
	if (pidfile_write(state->supervisor_pidfh) == -1)
		supervisor_err(state, "ppidfile ``%s''", state->supervisor_pidfile);
	event_supervisor_started(state);
	// Asked once: the kernel keeps the score for the supervisor's lifetime.
	oom_protect();
	for (;;) {
		state->mode = MODE_SUPERVISING;
		if (pipe(fds) == -1)
			supervisor_err(state, "pipe");
		state->pipe_rd = fds[0];
		state->pipe_wr = fds[1];
		// Room for a burst: a child that writes faster than the relay
		// blocks less often, and both sides wake each other less.
		(void)fcntl(state->pipe_rd, F_SETPIPE_SZ, PIPE_BUFFER_SIZE);
		kestul_eventloop(state);
		kestul_sleep(state);
		apply_restart_limit(state);
		if (!state->restart_enabled)
			kestul_terminate(state);
	}
}
