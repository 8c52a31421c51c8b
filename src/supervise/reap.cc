#include "supervise/reap.h"

#include <err.h>
#include <sys/ioctl.h>
#include <sys/wait.h>

#include <cerrno>

#include "relay/listen_child.h"
#include "relay/output.h"

namespace {

int
bytes_in_pipe(int fd)
{
	int n = 0;

	if (ioctl(fd, FIONREAD, &n) == -1)
		return 0;
	return n;
}

// Reads only what the child left in the pipe when it ended.  Reading on to
// the end of the pipe would hang the supervisor, out of reach of SIGTERM,
// whenever a background descendant still holds the write end.  Every read
// takes at least one byte, so at most that many reads drain it even while
// a descendant keeps writing.
void
drain_child_output(struct kestul_state *state)
{
	int budget = bytes_in_pipe(state->pipe_rd);

	while (budget-- > 0 && bytes_in_pipe(state->pipe_rd) > 0)
		if (!listen_child(state))
			break;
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
			warn("waitpid");
			return;
		}
		if (pid == 0)
			return;
		if (pid == state->child_pid && (WIFEXITED(status) || WIFSIGNALED(status))) {
			state->child_pid = -1;
			state->mode = MODE_CHILD_GONE;
			drain_child_output(state);
			return;
		}
	}
}
