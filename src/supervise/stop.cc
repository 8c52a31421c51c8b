#include "supervise/stop.h"

#include <err.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/process_group.h"
#include "relay/event_line.h"
#include "supervise/events.h"
#include "supervise/queue.h"

namespace {

// With -g to the group, and to the child as well when it has left the
// group (a command that made a group or session of its own).
void
send_stop_signal(const struct kestul_state *state, int sig)
{
	if (state->stop.group > 0) {
		(void)kill(-state->stop.group, sig);
		if (state->child_pid > 0 && getpgid(state->child_pid) != state->stop.group)
			(void)kill(state->child_pid, sig);
	} else if (state->child_pid > 0) {
		(void)kill(state->child_pid, sig);
	}
}

void
arm_kill_timer(struct kestul_state *state)
{
	if (state->kill_after > 0 && !state->stop.kill_timer_armed) {
		start_kill_timer(state);
		state->stop.kill_timer_armed = true;
	}
}

} // namespace

void
adopt_group_orphans(struct kestul_state *state)
{
	if (state->process_group && prctl(PR_SET_CHILD_SUBREAPER, 1) == -1)
		event_warn(state, "prctl");
}

void
enter_child_group(struct kestul_state *state)
{
	if (!state->process_group)
		return;
	if (state->child_pid == 0) {
		(void)setpgid(0, 0);
		return;
	}
	// EACCES: the child has executed the command, so it made the group
	// itself already.
	(void)setpgid(state->child_pid, state->child_pid);
	state->stop.group = state->child_pid;
}

void
stop_service(struct kestul_state *state)
{
	// No restart after a stop, whatever the cycle is doing; SIGTERM is
	// passed on only while the child runs unstopped.
	state->restart_enabled = false;
	state->stop.sigterm = true;
	if (state->mode == MODE_SUPERVISING) {
		state->mode = MODE_STOPPING;
		event_stopping(state);
		forward_sigterm(state);
	} else {
		event_restart_called_off(state);
	}
}

void
forward_sigterm(struct kestul_state *state)
{
	send_stop_signal(state, SIGTERM);
	state->stop.group_terminated = state->stop.group > 0;
	arm_kill_timer(state);
}

void
serve_kill_timer(struct kestul_state *state)
{
	if (!state->stop.kill_timer_armed)
		return;
	state->stop.kill_timer_armed = false;
	if (state->child_pid > 0)
		event_kill(state);
	send_stop_signal(state, SIGKILL);
}

void
stop_child_group(struct kestul_state *state)
{
	if (state->stop.group <= 0)
		return;
	// Members adopted by adopt_group_orphans and ended meanwhile count in
	// the group until collected, and their SIGCHLD may have been one with
	// the child's.  The child is collected already: every child of ours
	// now is an adopted descendant.
	while (waitpid(-1, nullptr, WNOHANG) > 0)
		;
	// The number of a group is not handed out again while any member is
	// left, so the group found here is still the child's.
	if (kill(-state->stop.group, 0) == -1 && errno == ESRCH) {
		state->stop.group = 0;
		return;
	}
	if (!state->stop.group_told) {
		state->stop.group_told = true;
		event_group_left(state, count_group_members(state->stop.group), state->stop.group);
	}
	if (!state->stop.group_terminated) {
		(void)kill(-state->stop.group, SIGTERM);
		state->stop.group_terminated = true;
		arm_kill_timer(state);
	}
	start_group_timer(state);
}

void
serve_group_timer(struct kestul_state *state)
{
	// Armed only once the child is gone; a timer of an earlier cycle
	// finds no group to look at.
	if (state->mode == MODE_CHILD_GONE)
		stop_child_group(state);
}

void
end_stop(struct kestul_state *state)
{
	state->stop = {};
}
