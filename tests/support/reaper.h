// The calling process as a child subreaper: whatever its descendants leave
// behind (kestul's detached process, that one's orphans) is reparented to
// it, so the test sees every exit status and can kill, by pid, whatever is
// still running when a scenario ends.
//
// A Reaper collects every child of the process with waitpid(-1), so while
// one exists nothing else in the process may wait for its own children.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kt {

struct SpawnOptions {
	std::string cwd;                 // empty: inherit
	std::vector<std::string> env;    // NAME=VALUE entries set over the inherited ones
	std::string stdin_path = "/dev/null";
	std::string stdout_path = "/dev/null"; // opened for appending
	std::string stderr_path = "/dev/null";
	// When not -1, the child waits until this descriptor reads end of file
	// (every copy of the write end closed) before it executes: a start gate
	// for several processes at once.
	int gate_fd = -1;
	// Run in the child just before the exec (a private mount, a resource
	// limit); when it returns false the child exits with status 125.
	std::function<bool()> before_exec;
};

class Reaper {
public:
	Reaper();
	// Kills every descendant still running, collects them and gives up
	// the subreaper role.
	~Reaper();
	Reaper(const Reaper &) = delete;
	Reaper &operator=(const Reaper &) = delete;

	// Starts argv[0] (searched along PATH) with only descriptors 0, 1 and
	// 2, default signal dispositions and an empty mask.  -1 if fork fails.
	pid_t spawn(const std::vector<std::string> &argv, const SpawnOptions &opts = {});

	// Collects every child that has ended; their raw statuses are kept.
	void collect();
	// The raw wait status of pid once it has been collected, waiting up
	// to timeout_seconds.
	std::optional<int> status_of(pid_t pid, double timeout_seconds = 0);
	// Every child collected so far, with its raw status, in order.
	const std::vector<std::pair<pid_t, int>> &collected() const { return order_; }

	// The children of this process now, and all descendants below them.
	std::vector<pid_t> children() const;
	std::vector<pid_t> descendants() const;

	// Waits until no child is left (collecting them); false on timeout.
	bool wait_all(double timeout_seconds);
	// SIGKILL to every descendant, by pid, until none is left.
	void kill_all();

private:
	std::map<pid_t, int> status_;
	std::vector<std::pair<pid_t, int>> order_;
};

// Renders a raw wait status as "exit N" or "signal N".
std::string describe_status(int status);

} // namespace kt
