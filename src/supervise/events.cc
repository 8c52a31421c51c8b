/*
 * Turns steps of the supervisor's work into event lines and a service state, which set_service
 * stores in state->report before the status file is rewritten. A child's end takes two steps:
 * event_child_ended stores the facts, and event_child_end_drained reports them when the output is
 * no longer draining. Run times count from child_started, so that must be set at the fork, before
 * any event that prints a duration.
 */
#include "supervise/events.h"

#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>

#include <cstdio>

#include "relay/event_line.h"
#include "supervise/restart.h"
#include "supervise/status_file.h"

namespace {

// "SIGKILL", "SIGRTMIN+3"; the number where the C library knows no name.
void
signal_name(int sig, char *out, std::size_t size)
{
	// sigabbrev_np gives the name without SIG, and null for real-time signals, which are counted
	// from SIGRTMIN instead: where that is 34, signal 37 becomes SIGRTMIN+3.
	const char *abbrev = sigabbrev_np(sig);
	if (abbrev != nullptr)
		std::snprintf(out, size, "SIG%s", abbrev);
	else if (sig >= SIGRTMIN && sig <= SIGRTMAX)
		std::snprintf(out, size, "SIGRTMIN+%d", sig - SIGRTMIN);
	else
		std::snprintf(out, size, "%d", sig);
}

// Seconds since the cycle's fork, on the monotonic clock.
double
run_seconds(const struct kestul_state *state)
{
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	// The nanosecond difference may be negative and then takes back part of a second: from 10.9 to
	// 12.1 gives 2 - 0.8 = 1.2.
	return static_cast<double>(now.tv_sec - state->child_started.tv_sec) +
	    static_cast<double>(now.tv_nsec - state->child_started.tv_nsec) / 1e9;
}

// A new state starts its since; the same one again only rewrites the file.
void
set_service(struct kestul_state *state, enum service_state service)
{
	struct supervisor_report *r = &state->report;
	// Until status_begun is set, since is stamped even if service already holds the value asked
	// for.
	if (r->service != service || !r->status_begun) {
		r->service = service;
		clock_gettime(CLOCK_REALTIME, &r->since);
	}
	write_status_file(state);
}

} // namespace

void
child_end_text(int wait_status, char *out, std::size_t size)
{
	// Whatever is not an exit is read as death by a signal, so the status must be that of an ended
	// child, not a stopped one.
	if (WIFEXITED(wait_status)) {
		std::snprintf(out, size, "status %d", WEXITSTATUS(wait_status));
		return;
	}
	char name[32];
	signal_name(WTERMSIG(wait_status), name, sizeof(name));
	std::snprintf(out, size, "signal %s", name);
}

void
event_supervisor_started(struct kestul_state *state)
{
	set_service(state, SERVICE_STARTING);
}

void
event_child_started(struct kestul_state *state)
{
	// Counted first, so that the line carries the number of the run it announces.
	state->report.runs++;
	event_line(state, LOG_NOTICE, "started child %d (run %d)", static_cast<int>(state->child_pid),
	    static_cast<int>(state->report.runs));
	set_service(state, SERVICE_RUNNING);
}

void
event_child_ended(struct kestul_state *state, pid_t pid, int wait_status)
{
	struct supervisor_report *r = &state->report;

	r->ended = true;
	r->last_status = wait_status;
	r->end_pid = pid;
	// Measured now and kept, so a drain held up by a full sink does not lengthen the run that is
	// told.
	r->end_after = run_seconds(state);
	r->end_pending = true;
	event_child_end_drained(state);
}

void
event_child_end_drained(struct kestul_state *state)
{
	struct supervisor_report *r = &state->report;
	int wait_status = r->last_status;
	pid_t pid = r->end_pid;
	double t = r->end_after;

	// Makes the call harmless at any time: it does nothing without an untold end, and leaves the
	// end pending while output drains.
	if (!r->end_pending || state->out.draining)
		return;
	// Cleared so that later calls do not tell the same end again.
	r->end_pending = false;
	int priority = child_end_is_success(state, wait_status) ? LOG_NOTICE : LOG_WARNING;
	if (WIFEXITED(wait_status)) {
		event_line(state, priority, "child %d exited with status %d after %.2f s",
		    static_cast<int>(pid), WEXITSTATUS(wait_status), t);
	} else {
		char name[32];
		signal_name(WTERMSIG(wait_status), name, sizeof(name));
		event_line(state, priority, "child %d killed by signal %s after %.2f s%s",
		    static_cast<int>(pid), name, t, WCOREDUMP(wait_status) ? " (core dumped)" : "");
	}
	set_service(state, restart_follows(state, wait_status) ? SERVICE_WAITING : SERVICE_STOPPING);
	// Comes last, so that anything it reports follows the line of the exit it judges.
	apply_success_exit(state, wait_status);
}

void
event_group_left(struct kestul_state *state, int count, pid_t pgid)
{
	event_line(state, LOG_NOTICE, "waiting for %d processes left in group %d", count,
	    static_cast<int>(pgid));
}

void
event_restart_wait(struct kestul_state *state, int delay)
{
	event_line(state, LOG_NOTICE, "restarting in %d s", delay);
	// If the child's end has already set waiting, since keeps that earlier moment and does not
	// start again here.
	set_service(state, SERVICE_WAITING);
}

void
event_restart_limit(struct kestul_state *state)
{
	event_line(state, LOG_ERR, "restart limit %d reached", static_cast<int>(state->restart_count));
	set_service(state, SERVICE_STOPPING);
}

void
event_success_exit(struct kestul_state *state, int code)
{
	event_line(state, LOG_NOTICE, "not restarting: status %d means done", code);
	set_service(state, SERVICE_STOPPING);
}

void
event_stopping(struct kestul_state *state)
{
	event_line(state, LOG_NOTICE, "stopping child %d (SIGTERM)", static_cast<int>(state->child_pid));
	set_service(state, SERVICE_STOPPING);
}

void
event_restart_called_off(struct kestul_state *state)
{
	// A service that is not waiting keeps its state, and the file is not rewritten.
	if (state->report.service == SERVICE_WAITING)
		set_service(state, SERVICE_STOPPING);
}

void
event_kill(struct kestul_state *state)
{
	event_line(state, LOG_NOTICE, "child %d still running after %d s: SIGKILL",
	    static_cast<int>(state->child_pid), static_cast<int>(state->kill_after));
}

void
event_reopened(struct kestul_state *state)
{
	event_line(state, LOG_NOTICE, "reopened %s", state->output_file);
}

void
event_ready(struct kestul_state *state)
{
	event_line(state, LOG_NOTICE, "child %d ready after %.2f s", static_cast<int>(state->child_pid),
	    run_seconds(state));
	// Readiness does not change the service, so the file is written directly and since still dates
	// from the start of the run.
	write_status_file(state);
}

void
event_notify_status(struct kestul_state *state)
{
	event_line(state, LOG_INFO, "child %d status: %s", static_cast<int>(state->child_pid),
	    state->ready.status);
	write_status_file(state);
}

void
event_notify_stopping(struct kestul_state *state)
{
	// Only a line: the child's own word does not move the service out of its present state.
	event_line(state, LOG_NOTICE, "child %d is stopping", static_cast<int>(state->child_pid));
}

void
event_notify_errno(struct kestul_state *state, int n)
{
	// Null for a number the C library does not know, which must not reach %s.
	const char *name = strerrorname_np(n);
	event_line(state, LOG_WARNING, "child %d reports error %d (%s)", static_cast<int>(state->child_pid),
	    n, name != nullptr ? name : "unknown");
}

void
event_supervisor_ended(struct kestul_state *state)
{
	// Only a supervisor that has told of its start tells of its end: a
	// start that failed before leaves no file.
	if (!state->report.status_begun)
		return;
	set_service(state, SERVICE_STOPPED);
}
