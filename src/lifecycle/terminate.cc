#include "lifecycle/terminate.h"

#include <unistd.h>

#include <cassert>
#include <cstdlib>

#include "config/exit_status.h"
#include "platform/pidfile.h"
#include "relay/syslog_send.h"
#include "supervise/events.h"

void
kestul_terminate(struct kestul_state *state)
{
	assert(state != NULL);

	// Left in place, so that the last end can still be read.
	event_supervisor_ended(state);

	if (state->kq >= 0)
		close(state->kq);
	if (state->output_fd >= 0)
		close(state->output_fd);
	if (state->pipe_rd >= 0)
		close(state->pipe_rd);
	if (state->pipe_wr >= 0)
		close(state->pipe_wr);
	syslog_send_close(state);
	pidfile_remove(state->child_pidfh);
	pidfile_remove(state->supervisor_pidfh);
	// An invoker still waiting with -w holds the other end of
	// start_report_fd: left open, it is closed only as this process ends,
	// so the invoker returns when nothing of the start is left running.
	std::exit(STATUS_FAILURE);
}
