/*
 * Runs a function in a forked process and carries its results back through three files in a
 * temporary directory, one each for standard output, standard error and the returned string. The
 * parent polls for the child's end up to a timeout, and reads the files only after the child has
 * been reaped, so their contents are final.
 */
#include "support/child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "support/devlog.h"
#include "support/e2e.h"

namespace kt {

bool
ChildResult::ok() const
{
	return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

ChildResult
run_in_child(const std::function<std::string()> &body, const ChildOptions &how)
{
	TempDir dir;
	int out = open((dir / "out").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
	int err = open((dir / "err").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
	int report = open((dir / "report").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
	if (out == -1 || err == -1 || report == -1)
		std::abort();
	// Nothing buffered may be written twice, once by each process.
	std::fflush(nullptr);

	pid_t pid = fork();
	if (pid == -1)
		std::abort();
	if (pid == 0) {
		dup2(out, STDOUT_FILENO);
		dup2(err, STDERR_FILENO);
		if (how.devlog != nullptr) {
			std::string why = enter_private_devlog(how.devlog->path());
			if (!why.empty()) {
				std::fprintf(stderr, "devlog: %s\n", why.c_str());
				std::fflush(stderr);
				_exit(125);
			}
		}
		std::string r = body();
		std::fflush(nullptr);
		// write may take fewer bytes than asked, so each pass resumes at done; an empty string
		// leaves an empty report.
		for (std::size_t done = 0; done < r.size();) {
			ssize_t n = write(report, r.data() + done, r.size() - done);
			if (n <= 0)
				_exit(124);
			done += static_cast<std::size_t>(n);
		}
		_exit(0);
	}
	close(out);
	close(err);
	close(report);

	ChildResult res;
	res.pid = pid;
	// The waitpid that ends the wait also fills res.status; after a SIGKILL the blocking one does,
	// and ok() is false.
	if (!wait_until([&] { return waitpid(pid, &res.status, WNOHANG) == pid; }, how.timeout)) {
		kill(pid, SIGKILL);
		waitpid(pid, &res.status, 0);
	}
	res.report = read_file(dir / "report");
	res.out = read_file(dir / "out");
	res.err = read_file(dir / "err");
	return res;
}

} // namespace kt
