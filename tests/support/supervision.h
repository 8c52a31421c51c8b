// One end-to-end scenario with a supervisor: kestul started in a private
// directory under the subreaper program, so that the detached supervisor
// stays our descendant, its exit status is seen, and every process the
// scenario leaves behind is found and killed by pid when it ends.  The
// command is the probe program (tests/programs/probe.cc).
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/e2e.h"

namespace kt {

class DevLog;

// One line of the probe's report: one run of the command.
struct ProbeRun {
	pid_t pid = 0;
	pid_t ppid = 0;
	double t = 0;
	std::string fds, sigblk, sigign, oom, pidfile;
};

std::vector<ProbeRun> parse_runs(const std::string &text);

// What the subreaper saw of one process.
struct Reaped {
	bool signaled = false;
	int code = -1; // exit status, or the signal
	double t = 0;
};

// How a scenario is started, beyond kestul's options and the command.
struct StartOptions {
	// The subreaper program's own options (tests/programs/subreaper.cc):
	// the command's signal state, descriptors and oom score.
	std::vector<std::string> harness_opts{};
	// The whole tree runs in this private /dev/log.
	const DevLog *devlog = nullptr;
	// Runs kestul, as in "valgrind OPTIONS kestul ...".
	std::vector<std::string> wrapper{};
	// In the harness's process, before it executes the subreaper: a mount
	// namespace, fake users, a full tmpfs, a resource limit; everything
	// below inherits it.  When it returns false the harness exits with 125.
	std::function<bool()> before_exec{};
	// kestul's working directory; empty: the scenario's directory.
	std::string cwd{};
};

class Supervision {
public:
	Supervision() = default;
	Supervision(const Supervision &) = delete;
	Supervision &operator=(const Supervision &) = delete;
	~Supervision() { stop(); }

	std::string operator/(const std::string &name) const { return dir_ / name; }
	const std::string &dir() const { return dir_.path(); }
	std::string child_pidfile() const { return dir_ / "child.pid"; }
	std::string supervisor_pidfile() const { return dir_ / "sup.pid"; }
	std::string runs_file() const { return dir_ / "runs"; }
	std::string out() const { return dir_ / "out"; }
	// -p and -P with the two pidfiles above.
	std::vector<std::string> pidfile_args() const;

	// Runs: subreaper HARNESS_OPTS reaped [WRAPPER] kestul OPTIONS probe
	// ACTIONS, in the scenario's directory (or how.cwd), with standard
	// output and error going to the files "stdout" and "stderr" in the
	// scenario's directory.
	void start(const std::vector<std::string> &options, const std::vector<std::string> &actions,
	    const StartOptions &how = {});
	// The same with a command of the test's own in place of the probe.
	void start_command(const std::vector<std::string> &options, const std::vector<std::string> &command,
	    const StartOptions &how = {});

	// What the invoker and the supervisor wrote to standard error.
	std::string err() const { return read_file(dir_ / "stderr"); }

	// The invoker's exit status; -1 if it did not exit within the time.
	int invoker_status(double timeout = 10);
	// The id in the supervisor pidfile, once there is one.  A supervisor
	// that has ended before we looked is the first process reaped after
	// the invoker.
	pid_t supervisor(double timeout = 10);
	// The id in the child pidfile, once it holds one.
	pid_t child();

	std::vector<ProbeRun> runs() const { return parse_runs(read_file(runs_file())); }
	bool wait_runs(size_t n, double timeout = 10);

	// What the subreaper recorded for pid, if it has been reaped.
	std::optional<Reaped> reaped(pid_t pid) const;
	// Waits until the supervisor has been reaped, and returns how it ended;
	// a failure is added when it is still running after timeout.
	std::optional<Reaped> supervisor_end(double timeout = 10);
	// The same, and a failure unless the supervisor ended as it always
	// does: exit status 1.  Empty only when it was not reaped.
	std::optional<Reaped> ordinary_end(double timeout = 10);

	// The reports, the outputs and what is still running, for a message.
	std::string diagnostics() const;
	// Waits until everything the scenario started has ended.
	bool wait_all_ended(double timeout = 10);

	// Samples path every two milliseconds until the supervisor has been
	// reaped; returns its successive contents, repeats dropped, "missing"
	// for a missing file.
	std::vector<std::string> watch(const std::string &path, double timeout = 15);

private:
	void launch(const std::vector<std::string> &kestul_argv, const StartOptions &how);
	pid_t started() const;
	// Every process the subreaper has reaped, in order.
	std::vector<std::pair<pid_t, Reaped>> all_reaped() const;
	pid_t first_orphan() const;
	bool harness_done();
	// Kills, by pid, whatever of the scenario still runs: the harness's
	// descendants first (it ends once they are gone), then the harness.
	void stop();

	TempDir dir_;
	pid_t harness_ = -1;
	pid_t supervisor_ = 0;
};

} // namespace kt
