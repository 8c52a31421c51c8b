/*
 * Puts the pipe's write end on descriptor 2 for mask bit 2 and on 1 for bit 1.
 */
#include "supervise/child_output.h"

#include <unistd.h>

#include "lifecycle/start_report.h"

void
attach_child_output(struct kestul_state *state)
{
	if ((state->output_mask & 2) && dup2(state->pipe_wr, STDERR_FILENO) == -1)
		child_err(state, "dup2");
	if ((state->output_mask & 1) && dup2(state->pipe_wr, STDOUT_FILENO) == -1)
		child_err(state, "dup2");
	// A write end that is itself 1 or 2 must stay open.
	if (state->pipe_wr != STDOUT_FILENO && state->pipe_wr != STDERR_FILENO)
		close(state->pipe_wr);
	close(state->pipe_rd);
}
