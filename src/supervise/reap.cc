#include "supervise/reap.h"

#include <err.h>
#include <sys/wait.h>

#include <cerrno>

#include "relay/event_line.h"
#include "relay/listen_child.h"
#include "supervise/events.h"

void
reap_child(struct kestul_state *state)
{
	int status;

	for (;;) {
		pid_t pid = waitpid(-1, &status, WNOHANG);
		if (pid == -1) {
			if (errno == EINTR)
				continue;
			// With -g the group's stop collects adopted members too:
			// their SIGCHLD may come when no child is left.
			if (errno != ECHILD)
				event_warn(state, "waitpid");
			return;
		}
		if (pid == 0)
			return;
		if (pid == state->child_pid && (WIFEXITED(status) || WIFSIGNALED(status))) {
			state->child_pid = -1;
			state->child_status = status;
			state->mode = MODE_CHILD_GONE;
			relay_child_ended(state);
			// Told after the child's last bytes: they came before its
			// end.
			event_child_ended(state, pid, status);
			return;
		}
	}
}
