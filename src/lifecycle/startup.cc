#include "lifecycle/startup.h"

#include <err.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>

#include "config/exit_status.h"
#include "lifecycle/terminate.h"
#include "platform/pidfile.h"
#include "platform/safe_open.h"

namespace {

// Ends the start with the pidfile error; says what was refused, when it
// was the file found there and not the open itself that failed.
[[noreturn]] void
pidfile_failed(const char *what, const char *path)
{
	const char *why = unsafe_path_reason(path, SAFE_PIDFILE);
	if (why != nullptr)
		errx(STATUS_PIDFILE_OPEN, "%s ``%s'': refusing %s", what, path, why);
	err(STATUS_PIDFILE_OPEN, "%s ``%s''", what, path);
}

} // namespace

void
open_output_file(struct kestul_state *state)
{
	if (state->output_file == nullptr)
		return;
	// The reopen on SIGHUP must name this same file after -c.  Held for
	// the whole run, like the record.
	char *path = absolute_path(state->output_file);
	if (path == nullptr)
		err(STATUS_OUTPUT_FILE, "open");
	state->output_file = path;
	const char *why;
	state->output_fd = open_output_path(path, state->output_file_mode, &why);
	if (state->output_fd == -1) {
		if (why != nullptr)
			errx(STATUS_OUTPUT_FILE, "open %s: refusing %s", path, why);
		err(STATUS_OUTPUT_FILE, "open");
	}
}

void
open_syslog(struct kestul_state *state)
{
	if (state->syslog_enabled)
		openlog(state->syslog_tag, LOG_PID | LOG_NDELAY, state->syslog_facility);
}

void
open_pidfiles(struct kestul_state *state)
{
	pid_t otherpid = 0;
	int saved_errno;

	if (state->child_pidfile != nullptr) {
		state->child_pidfh = pidfile_open(state->child_pidfile, 0600, &otherpid);
		if (state->child_pidfh == nullptr) {
			if (errno == EEXIST)
				errx(STATUS_PIDFILE_HELD, "process already running, pid: %d", otherpid);
			pidfile_failed("pidfile", state->child_pidfile);
		}
	}
	if (state->supervisor_pidfile != nullptr) {
		state->supervisor_pidfh = pidfile_open(state->supervisor_pidfile, 0600, &otherpid);
		if (state->supervisor_pidfh == nullptr) {
			saved_errno = errno;
			pidfile_remove(state->child_pidfh);
			errno = saved_errno;
			if (errno == EEXIST)
				errx(STATUS_PIDFILE_HELD, "process already running, pid: %d", otherpid);
			pidfile_failed("ppidfile", state->supervisor_pidfile);
		}
	}
}

void
detach(struct kestul_state *state)
{
	if (daemon(state->nochdir, state->noclose) == -1) {
		warn("daemon");
		kestul_terminate(state);
	}
}
