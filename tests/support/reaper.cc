/*
 * Runs programs as children of the calling process and keeps how they ended. spawn forks and the
 * child sets itself up in exec_child; collect later moves ended children into status_, for lookup
 * by pid, and order_, for the sequence. status_of, wait_all and kill_all are polling loops around
 * collect, so they add to the same two records.
 */
#include "support/reaper.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "support/e2e.h"
#include "support/procfs.h"

namespace kt {

namespace {

[[noreturn]] void exec_child(const std::vector<std::string> &argv, const SpawnOptions &opts)
{
	int in = open(opts.stdin_path.c_str(), O_RDONLY);
	int out = open(opts.stdout_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
	int err = open(opts.stderr_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
	if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
		_exit(126);
	if (opts.gate_fd >= 0) {
		// Every other descriptor goes first: among them our copy of
		// the gate's write end, which would keep it open for good.
		if (dup2(opts.gate_fd, 3) < 0)
			_exit(126);
		close_range(4, ~0U, 0);
		char c;
		ssize_t n;
		do
			n = read(3, &c, 1);
		while (n > 0 || (n < 0 && errno == EINTR));
	}
	// With a gate, this drops descriptor 3 once the wait is over; without one, it closes
	// everything inherited above 2.
	close_range(3, ~0U, 0);
	if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0)
		_exit(126);
	// putenv keeps the pointer, not a copy; the strings stay valid because this function never
	// returns.
	for (const auto &e : opts.env)
		putenv(const_cast<char *>(e.c_str()));
	reset_signal_state();
	if (opts.before_exec && !opts.before_exec())
		_exit(125);
	exec_or_exit(argv);
}

} // namespace

Reaper::Reaper()
{
	if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
		std::abort();
}

Reaper::~Reaper()
{
	// Descendants go first: without the subreaper role, new orphans would be reparented elsewhere
	// and no longer be found.
	kill_all();
	prctl(PR_SET_CHILD_SUBREAPER, 0);
}

pid_t Reaper::spawn(const std::vector<std::string> &argv, const SpawnOptions &opts)
{
	pid_t pid = fork();
	if (pid == 0)
		exec_child(argv, opts);
	// Thousands of runs wrap the pid space: an earlier process's status
	// kept under the same number must not pass for this one's.
	if (pid > 0)
		status_.erase(pid);
	return pid;
}

void Reaper::collect()
{
	for (;;) {
		int status;
		pid_t pid = waitpid(-1, &status, WNOHANG);
		if (pid == -1 && errno == EINTR)
			continue;
		// 0 means children remain but none has ended; -1 comes when there are none left.
		if (pid <= 0)
			return;
		status_[pid] = status;
		order_.emplace_back(pid, status);
	}
}

std::optional<int> Reaper::status_of(pid_t pid, double timeout_seconds)
{
	auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
	// Short naps at first: most processes a test waits for end at once.
	auto nap = std::chrono::microseconds(100);
	for (;;) {
		collect();
		if (auto it = status_.find(pid); it != status_.end())
			return it->second;
		// Checked only after a collect, so a timeout of 0 still takes one look.
		if (std::chrono::steady_clock::now() >= end)
			return std::nullopt;
		std::this_thread::sleep_for(nap);
		nap = std::min(nap * 2, std::chrono::microseconds(5000));
	}
}

std::vector<pid_t> Reaper::children() const { return proc_children(getpid()); }

std::vector<pid_t> Reaper::descendants() const { return proc_descendants(getpid()); }

bool Reaper::wait_all(double timeout_seconds)
{
	return wait_until([&] {
		collect();
		return children().empty();
	}, timeout_seconds);
}

void Reaper::kill_all()
{
	// One pass is not enough: a process may fork after the listing, and the killed ones are
	// collected a round later. After 500 rounds, at least five seconds of naps, it gives up.
	for (int round = 0; round < 500; round++) {
		collect();
		std::vector<pid_t> all = descendants();
		if (all.empty())
			return;
		for (pid_t pid : all)
			kill(pid, SIGKILL);
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
}

std::string describe_status(int status)
{
	if (WIFEXITED(status))
		return "exit " + std::to_string(WEXITSTATUS(status));
	if (WIFSIGNALED(status))
		return "signal " + std::to_string(WTERMSIG(status));
	return "status " + std::to_string(status);
}

} // namespace kt
