#include "lifecycle/run_command.h"

#include <err.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "lifecycle/start_report.h"
#include "platform/event_queue.h"
#include "platform/oom_protect.h"
#include "platform/pidfile.h"
#include "platform/user_context.h"

namespace {

void
become_user(const struct kestul_state *state)
{
	struct passwd *pw;

	if ((pw = user_by_name_or_id(state->user)) == nullptr)
		child_errx(state, "unknown user: %s", state->user);
	if (setusercontext(nullptr, pw, pw->pw_uid, LOGIN_SETALL) != 0)
		child_errx(state, "failed to set user environment");
	setenv("USER", pw->pw_name, 1);
	setenv("LOGNAME", pw->pw_name, 1);
	setenv("HOME", pw->pw_dir, 1);
	setenv("SHELL", *pw->pw_shell != '\0' ? pw->pw_shell : "/bin/sh", 1);
}

// The command must not notice that it ran under a supervisor: it gets the
// dispositions, mask and OOM score that kestul itself was started with.
void
restore_inherited_process_state(const struct kestul_state *state)
{
	signal(SIGHUP, SIG_DFL);
	signal(SIGTERM, SIG_DFL);
	if (state->sigchld_ignored)
		signal(SIGCHLD, SIG_IGN);
	if (state->sigpipe_default)
		signal(SIGPIPE, SIG_DFL);
	kqueue_restore_sigmask();
	oom_unprotect();
}

// A child pidfile that names nobody cannot stop the service: the first run
// is not started without it, and a later one is, with a warning, rather
// than leave the service down.
void
write_child_pidfile(const struct kestul_state *state)
{
	if (pidfile_write(state->child_pidfh) == 0)
		return;
	// In the child, the runs counted are those before this one.
	if (state->report.runs == 0)
		child_err(state, "pidfile ``%s''", state->child_pidfile);
	warn("pidfile ``%s''", state->child_pidfile);
}

// -N and --ready-fd, last before the exec: NOTIFY_SOCKET in the
// environment, or the ready pipe's write end as descriptor ready_fd, the
// one descriptor past standard error the command gets from kestul.
void
give_readiness(struct kestul_state *state)
{
	int fd = state->ready.child_fd;

	if (state->notify && setenv("NOTIFY_SOCKET", state->ready.socket_name, 1) == -1)
		child_err(state, "setenv");
	if (fd < 0)
		return;
	// The report of a failed exec must not be the descriptor replaced.
	if (state->start_report_fd == state->ready_fd) {
		int moved = fcntl(state->start_report_fd, F_DUPFD_CLOEXEC, state->ready_fd + 1);
		if (moved == -1)
			child_err(state, "ready fd %d", state->ready_fd);
		state->start_report_fd = moved;
	}
	if (fd == state->ready_fd) {
		if (fcntl(fd, F_SETFD, 0) == -1)
			child_err(state, "ready fd %d", state->ready_fd);
		return;
	}
	if (dup2(fd, state->ready_fd) == -1)
		child_err(state, "ready fd %d", state->ready_fd);
	close(fd);
}

} // namespace

void
run_command(struct kestul_state *state)
{
	write_child_pidfile(state);
	// Before the user switch: only a privileged write of the OOM score also
	// raises the floor the kernel lets the process lower it to, which the
	// child inherited from the supervisor's -1000.
	restore_inherited_process_state(state);
	if (state->user != nullptr)
		become_user(state);
	give_readiness(state);
	start_report_exec(state);
	execvp(state->command_argv[0], state->command_argv);
	child_err(state, "%s", state->command_argv[0]);
}
