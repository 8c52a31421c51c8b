#include "config/state.h"

#include <syslog.h>

#include <cstring>

void
kestul_state_init(struct kestul_state *state)
{
	std::memset(state, 0, sizeof(*state));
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
