#include "supervise/reap.h"

#include <err.h>
#include <sys/ioctl.h>
#include <sys/wait.h>

#include <cerrno>

#include "relay/listen_child.h"
#include "relay/output.h"

namespace {

std::size_t
bytes_in_pipe(int fd)
{
	int n = 0;

	if (ioctl(fd, FIONREAD, &n) == -1 || n < 0)
		return 0;
	return static_cast<std::size_t>(n);
}

// Reads only the bytes that were in the pipe when the child ended.  Reading
// on to the end of the pipe would hang the supervisor, out of reach of
// SIGTERM, whenever a background descendant still holds the write end, and
// a budget counted in reads would let such a writer go on for thousands of
// times longer.  Those bytes are there, so none of the reads blocks.
void
drain_child_output(struct kestul_state *state)
{
	std::size_t left = bytes_in_pipe(state->pipe_rd);

	while (left > 0) {
		std::size_t got;
		if (!listen_child_at_most(state, left, &got))
			break;
		left -= got;
	}
	if (state->pos > 0) {
		do_output(state->lbuf, state->pos, state);
		state->pos = 0;
	}
}

} // namespace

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
				warn("waitpid");
			return;
		}
		if (pid == 0)
			return;
		if (pid == state->child_pid && (WIFEXITED(status) || WIFSIGNALED(status))) {
			state->child_pid = -1;
			state->child_status = status;
			state->mode = MODE_CHILD_GONE;
			drain_child_output(state);
			return;
		}
	}
}
