// in_fake_users PASSWD_TEXT GROUP_TEXT DIR STATUS_FILE COMMAND [ARG...]
//
// Enters a private mount namespace, binds the given passwd and group texts
// (written into DIR) over the system's, and runs COMMAND.  With STATUS_FILE
// "-" it simply becomes COMMAND.  Otherwise it stays as a subreaper: it
// waits for COMMAND and for every orphan COMMAND leaves behind, appends the
// raw wait status of each orphan to STATUS_FILE, and ends as COMMAND ended.
#include <err.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "support/fake_users.h"

namespace {

[[noreturn]] void end_as(int status)
{
	if (WIFSIGNALED(status)) {
		signal(WTERMSIG(status), SIG_DFL);
		raise(WTERMSIG(status));
	}
	_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 6)
		errx(2, "usage: in_fake_users passwd group dir status_file command ...");
	if (!kt::enter_private_mount_namespace())
		err(2, "private mount namespace");
	if (!kt::bind_fake_users({argv[1], argv[2]}, argv[3]))
		err(2, "bind fake users");
	char **command = argv + 5;
	if (std::strcmp(argv[4], "-") == 0) {
		execvp(command[0], command);
		err(127, "%s", command[0]);
	}

	if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
		err(2, "subreaper");
	FILE *statuses = std::fopen(argv[4], "we");
	if (statuses == nullptr)
		err(2, "%s", argv[4]);
	pid_t pid = fork();
	if (pid < 0)
		err(2, "fork");
	if (pid == 0) {
		execvp(command[0], command);
		err(127, "%s", command[0]);
	}
	int command_status = 0;
	for (;;) {
		int status;
		pid_t w = waitpid(-1, &status, 0);
		if (w < 0) {
			if (errno == EINTR)
				continue;
			break;
		}
		if (w == pid)
			command_status = status;
		else
			std::fprintf(statuses, "%d\n", status);
	}
	std::fclose(statuses);
	end_as(command_status);
}
