#include "lifecycle/startup.h"

#include <err.h>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>

#include "config/exit_status.h"
#include "lifecycle/terminate.h"
#include "platform/pidfile.h"

void
fill_standard_descriptors(void)
{
	// Started with one of them closed, the output file or a pidfile would
	// get its number: -f then puts /dev/null over it (a pidfile's lock is
	// lost, every line of the file too), and without -f the relay to
	// standard output writes into it.
	for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
		if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
			continue;
		// The lowest free number is the one just found closed.
		if (open("/dev/null", (fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) | O_NOCTTY) != fd)
			err(STATUS_FAILURE, "/dev/null");
	}
}

void
open_output_file(struct kestul_state *state)
{
	if (state->output_file == nullptr)
		return;
	state->output_fd = open(state->output_file,
	    O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, state->output_file_mode);
	if (state->output_fd == -1)
		err(STATUS_OUTPUT_FILE, "open");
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
			err(STATUS_PIDFILE_OPEN, "pidfile ``%s''", state->child_pidfile);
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
			err(STATUS_PIDFILE_OPEN, "ppidfile ``%s''", state->supervisor_pidfile);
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
