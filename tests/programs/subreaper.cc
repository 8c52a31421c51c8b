// subreaper [-b SIG]... [-c FD]... [-i SIG]... [-m UMASK] [-O SCORE] REPORT COMMAND [ARG...]
//
// Runs COMMAND as a child subreaper: whatever COMMAND leaves behind (a
// daemon's detached process, and that one's orphans) is reparented here
// and waited for, so its exit status can be seen.  Appends to REPORT one
// line per event, each written at once:
//   "started PID"            COMMAND's process
//   "PID exit N T"           a process exited with status N
//   "PID signal N T"         a process was killed by signal N
// where T is the CLOCK_MONOTONIC time of the reap in seconds.  Exits 0 once
// no child is left.
//
// In COMMAND's process only, before the exec: every signal disposition is
// reset to the default, then -i SIG ignores SIG and -b SIG blocks it (the
// mask is otherwise empty), -c FD closes descriptor FD, -m sets the umask
// to UMASK (octal), and -O writes SCORE to /proc/self/oom_score_adj.
// Signals are given by number.
#include <err.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

double now()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void note(int fd, const std::string &line)
{
	if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
		err(2, "report");
}

[[noreturn]] void run_command(char **command, const std::vector<int> &ignore,
                              const std::vector<int> &block, const std::vector<int> &close_fds,
                              const char *umask_text, const char *oom)
{
	for (int fd : close_fds)
		close(fd);
	for (int sig = 1; sig < NSIG; sig++)
		if (sig != SIGKILL && sig != SIGSTOP)
			signal(sig, SIG_DFL);
	for (int sig : ignore)
		signal(sig, SIG_IGN);
	sigset_t mask;
	sigemptyset(&mask);
	for (int sig : block)
		sigaddset(&mask, sig);
	sigprocmask(SIG_SETMASK, &mask, nullptr);
	if (umask_text != nullptr)
		umask(static_cast<mode_t>(strtoul(umask_text, nullptr, 8)));
	if (oom != nullptr) {
		int fd = open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
		if (fd < 0 || write(fd, oom, strlen(oom)) < 0)
			err(2, "oom_score_adj");
		close(fd);
	}
	execvp(command[0], command);
	err(127, "%s", command[0]);
}

} // namespace

int main(int argc, char **argv)
{
	std::vector<int> ignore, block, close_fds;
	const char *oom = nullptr, *umask_text = nullptr;
	int c;
	while ((c = getopt(argc, argv, "+b:c:i:m:O:")) != -1) {
		switch (c) {
		case 'b':
			block.push_back(atoi(optarg));
			break;
		case 'c':
			close_fds.push_back(atoi(optarg));
			break;
		case 'i':
			ignore.push_back(atoi(optarg));
			break;
		case 'm':
			umask_text = optarg;
			break;
		case 'O':
			oom = optarg;
			break;
		default:
			errx(2, "usage: subreaper [-b sig] [-c fd] [-i sig] [-m umask] [-O score] report command ...");
		}
	}
	if (argc - optind < 2)
		errx(2, "usage: subreaper [-b sig] [-c fd] [-i sig] [-m umask] [-O score] report command ...");
	int report = open(argv[optind], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
	if (report < 0)
		err(2, "%s", argv[optind]);
	if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
		err(2, "subreaper");

	pid_t pid = fork();
	if (pid < 0)
		err(2, "fork");
	if (pid == 0)
		run_command(argv + optind + 1, ignore, block, close_fds, umask_text, oom);
	note(report, "started " + std::to_string(pid) + "\n");

	for (;;) {
		int status;
		pid_t w = waitpid(-1, &status, 0);
		if (w < 0) {
			if (errno == EINTR)
				continue;
			break;
		}
		char line[96];
		if (WIFSIGNALED(status))
			snprintf(line, sizeof(line), "%d signal %d %.3f\n", w, WTERMSIG(status), now());
		else
			snprintf(line, sizeof(line), "%d exit %d %.3f\n", w, WEXITSTATUS(status), now());
		note(report, line);
	}
	return 0;
}
