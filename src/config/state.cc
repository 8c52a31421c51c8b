#include "config/state.h"

#include <syslog.h>

#include <cstddef>
#include <cstring>

void
kestul_state_init(struct kestul_state *state)
{
	// All but lbuf, whose pages are then touched only by the output that
	// fills them: an idle supervisor keeps the small footprint it had.
	static_assert(offsetof(kestul_state, lbuf) == 0, "lbuf comes first");
	std::memset(&state->pos, 0, sizeof(*state) - offsetof(kestul_state, pos));
	state->syslog_tag = "kestul";
	state->mode = MODE_EXEC_ONLY;
	state->pipe_rd = -1;
	state->pipe_wr = -1;
	state->nochdir = 1;
	state->kq = -1;
	state->restart_delay = 1;
	state->output_mask = 3;
	state->syslog_priority = LOG_NOTICE;
	state->syslog_facility = LOG_DAEMON;
	state->noclose = 1;
	state->output_fd = -1;
	state->out.stalled_fd = -1;
	state->out.kind_fd = -1;
	state->syslog.fd = -1;
	state->output_file_mode = 0600;
	state->restart_count = -1;
	state->start_wait_fd = -1;
	state->start_report_fd = -1;
	state->report.status_dir_fd = -1;
	state->ready_fd = -1;
	state->ready_timeout = 60;
	state->ready.fd = -1;
	state->ready.child_fd = -1;
}
