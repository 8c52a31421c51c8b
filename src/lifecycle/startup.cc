#include "lifecycle/startup.h"

#include <err.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>

#include "config/exit_status.h"
#include "lifecycle/start_report.h"
#include "lifecycle/terminate.h"
#include "platform/absolute_path.h"
#include "platform/close_from.h"
#include "platform/pidfile.h"
#include "platform/safe_open.h"
#include "relay/output.h"
#include "relay/syslog_send.h"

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
close_inherited(const struct kestul_state *state)
{
	// A caller that waits for the end of a descriptor it handed us (a
	// pipe's write end, debconf's fd 3) would otherwise wait for the
	// service's end.
	if (state->close_inherited && close_descriptors_from(STDERR_FILENO + 1) == -1)
		err(STATUS_FAILURE, "close inherited descriptors");
}

void
open_output_file(struct kestul_state *state)
{
	if (state->output_file == nullptr)
		return;
	// The reopen on SIGHUP must name this same file after -c.  Held for
	// the whole run, like the record.
	char *path = absolute_path(state->output_file);
	if (path == nullptr)
		err(STATUS_OUTPUT_FILE, "open %s", state->output_file);
	state->output_file = path;
	const char *why;
	state->output_fd = open_output_path(path, state->output_file_mode, &why);
	if (state->output_fd == -1) {
		if (why != nullptr)
			errx(STATUS_OUTPUT_FILE, "open %s: refusing %s", path, why);
		err(STATUS_OUTPUT_FILE, "open %s", path);
	}
}

void
open_syslog(struct kestul_state *state)
{
	if (!state->syslog_enabled)
		return;
	syslog_send_open(state);
	relay_post_warnings(state);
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

namespace {

// What daemon(3) does in the new process: a session of its own, / as the
// working directory without -c's nochdir, and /dev/null (the real device,
// not whatever a file of that name is) on 0, 1 and 2 without -f's noclose.
// Returns -1 on failure, as daemon(3) does.  A failed chdir is ignored as
// daemon(3) ignores it, except that a start waited for with -w fails.
int
become_daemon(const struct kestul_state *state)
{
	struct stat st;
	int fd;

	if (setsid() == -1)
		return -1;
	if (!state->nochdir && chdir("/") == -1 && state->wait_for_start)
		return -1;
	if (state->noclose)
		return 0;
	if ((fd = open("/dev/null", O_RDWR | O_NOCTTY | O_CLOEXEC)) == -1)
		return -1;
	if (fstat(fd, &st) == -1 || !S_ISCHR(st.st_mode) || st.st_rdev != makedev(1, 3)) {
		close(fd);
		errno = ENODEV;
		return -1;
	}
	for (int target = STDIN_FILENO; target <= STDERR_FILENO; target++)
		if (dup2(fd, target) == -1)
			return -1;
	if (fd > STDERR_FILENO)
		close(fd);
	return 0;
}

} // namespace

void
detach(struct kestul_state *state)
{
	switch (fork()) {
	case -1:
		warn("daemon");
		kestul_terminate(state);
	case 0:
		break;
	default:
		if (state->wait_for_start)
			start_report_wait(state);
		_exit(0);
	}
	if (state->start_wait_fd >= 0) {
		close(state->start_wait_fd);
		state->start_wait_fd = -1;
	}
	// Told to the invoker under -w, which then leaves nothing behind.
	if (become_daemon(state) == -1)
		supervisor_err(state, "daemon");
}
