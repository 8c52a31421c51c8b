/*
 * Starts one kestul run under a forked harness and follows it from outside, through files. start
 * and start_command build the command line and launch executes it below the subreaper program,
 * whose report "reaped" is parsed afresh by started and all_reaped. Most waits poll that report or
 * the pidfiles, since the processes of interest are not children of the test. Only the harness is,
 * so harness_done and stop alone use waitpid.
 */
#include "support/supervision.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <sstream>
#include <thread>

#include "support/devlog.h"
#include "support/procfs.h"

namespace kt {

namespace {

using Clock = std::chrono::steady_clock;

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

} // namespace

// Keeps the blank-separated words that hold a "=", split at the first one: "t=1.5" gives f["t"] =
// "1.5". A name missing from the line yields "" or 0, and the last of a repeated name wins.
std::vector<ProbeRun> parse_runs(const std::string &text)
{
	std::vector<ProbeRun> runs;
	std::istringstream in(text);
	std::string line;
	while (std::getline(in, line)) {
		std::map<std::string, std::string> f;
		std::istringstream words(line);
		std::string w;
		while (words >> w)
			if (auto eq = w.find('='); eq != std::string::npos)
				f[w.substr(0, eq)] = w.substr(eq + 1);
		ProbeRun r;
		r.pid = std::atoi(f["pid"].c_str());
		r.ppid = std::atoi(f["ppid"].c_str());
		r.t = std::atof(f["t"].c_str());
		r.fds = f["fds"];
		r.sigblk = f["sigblk"];
		r.sigign = f["sigign"];
		r.oom = f["oom"];
		r.pidfile = f["pidfile"];
		runs.push_back(r);
	}
	return runs;
}

std::vector<std::string> Supervision::pidfile_args() const
{
	return {"-p", child_pidfile(), "-P", supervisor_pidfile()};
}

void Supervision::start(const std::vector<std::string> &options, const std::vector<std::string> &actions,
    const StartOptions &how)
{
	std::vector<std::string> command = {test_program("probe")};
	command.insert(command.end(), actions.begin(), actions.end());
	start_command(options, command, how);
}

void Supervision::start_command(const std::vector<std::string> &options, const std::vector<std::string> &command,
    const StartOptions &how)
{
	launch(concat(concat(concat(how.wrapper, {kestul_binary()}), options), command), how);
}

int Supervision::invoker_status(double timeout)
{
	pid_t invoker = 0;
	wait_until([&] { return (invoker = started()) > 0 && reaped(invoker).has_value(); }, timeout);
	auto r = reaped(invoker);
	// A death by signal also gives -1, not the signal's number.
	return r && !r->signaled ? r->code : -1;
}

pid_t Supervision::supervisor(double timeout)
{
	wait_until([&] {
		// The first positive id is kept in supervisor_, so later calls still work when the pidfile
		// is gone.
		if (supervisor_ <= 0)
			supervisor_ = read_pid_file(supervisor_pidfile());
		if (supervisor_ <= 0)
			supervisor_ = first_orphan();
		return supervisor_ > 0;
	}, timeout);
	return supervisor_;
}

pid_t Supervision::child()
{
	pid_t pid = 0;
	// Read anew on each call, unlike the supervisor's id, so a restarted command's new pid is
	// seen.
	wait_until([&] { return (pid = read_pid_file(child_pidfile())) > 0; });
	return pid;
}

bool Supervision::wait_runs(size_t n, double timeout)
{
	return wait_until([&] { return runs().size() >= n; }, timeout);
}

std::optional<Reaped> Supervision::reaped(pid_t pid) const
{
	for (const auto &[p, r] : all_reaped())
		if (p == pid)
			return r;
	return std::nullopt;
}

std::optional<Reaped> Supervision::supervisor_end(double timeout)
{
	// This has its own limit of ten seconds, spent before timeout starts to count.
	pid_t pid = supervisor();
	if (!wait_until([&] { return reaped(pid).has_value(); }, timeout))
		ADD_FAILURE() << "supervisor " << pid << " still running; " << diagnostics();
	return reaped(pid);
}

std::optional<Reaped> Supervision::ordinary_end(double timeout)
{
	auto end = supervisor_end(timeout);
	// The code alone would not do: for a killed process it holds the signal, so a death by SIGHUP
	// would also read as 1.
	if (end && (end->signaled || end->code != 1))
		ADD_FAILURE() << "supervisor ended with " << (end->signaled ? "signal " : "exit ")
		              << end->code << " instead of exit 1; " << diagnostics();
	return end;
}

std::string Supervision::diagnostics() const
{
	std::string text;
	for (const char *name : {"reaped", "stdout", "stderr"})
		text += std::string("\n--- ") + name + "\n" + read_file(dir_ / name);
	for (pid_t pid : proc_descendants(harness_))
		text += "\nrunning: " + std::to_string(pid) + " " + proc_cmdline(pid) + " [" +
		    read_file("/proc/" + std::to_string(pid) + "/wchan") + "]";
	return text;
}

bool Supervision::wait_all_ended(double timeout)
{
	return wait_until([&] { return harness_done(); }, timeout);
}

std::vector<std::string> Supervision::watch(const std::string &path, double timeout)
{
	pid_t sup = supervisor();
	std::vector<std::string> seen;
	auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
	    std::chrono::duration<double>(timeout));
	for (;;) {
		// Decided before the file is read, so one more sample is taken after the supervisor is
		// known to have ended and its last change is not missed.
		bool last = reaped(sup).has_value() || Clock::now() > end;
		std::string s = file_exists(path) ? read_file(path) : "missing";
		// Without its newlines "12\n" equals "12", and an empty file gives "", which stays
		// distinct from "missing".
		while (!s.empty() && s.back() == '\n')
			s.pop_back();
		if (seen.empty() || seen.back() != s)
			seen.push_back(s);
		if (last)
			return seen;
		pause_ms(2);
	}
}

void Supervision::launch(const std::vector<std::string> &kestul_argv, const StartOptions &how)
{
	std::vector<std::string> argv;
	if (how.devlog != nullptr)
		argv = {test_program("devlog_ns"), how.devlog->path(), "--"};
	argv.push_back(test_program("subreaper"));
	argv.insert(argv.end(), how.harness_opts.begin(), how.harness_opts.end());
	argv.push_back(dir_ / "reaped");
	argv.insert(argv.end(), kestul_argv.begin(), kestul_argv.end());
	const std::string &cwd = how.cwd.empty() ? dir_.path() : how.cwd;
	std::string out = dir_ / "stdout", err = dir_ / "stderr";
	// Must live until the exec, because putenv in the child keeps the pointer and not a copy.
	std::string pidfile_env = "PROBE_PIDFILE=" + child_pidfile();
	harness_ = fork();
	// A failed fork leaves -1 in harness_, which harness_done takes as nothing left to wait for.
	ASSERT_GE(harness_, 0);
	if (harness_ != 0)
		return;
	int in = open("/dev/null", O_RDONLY);
	int o = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
	int e = open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
	if (in < 0 || o < 0 || e < 0 || dup2(in, 0) < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0)
		_exit(126);
	close_range(3, ~0U, 0);
	if (chdir(cwd.c_str()) != 0)
		_exit(126);
	// A fixed mask, so that the modes of files created below do not depend on the caller's.
	umask(022);
	reset_signal_state();
	putenv(const_cast<char *>(pidfile_env.c_str()));
	if (how.before_exec && !how.before_exec())
		_exit(125);
	exec_or_exit(argv);
}

pid_t Supervision::started() const
{
	std::istringstream in(read_file(dir_ / "reaped"));
	std::string word;
	pid_t pid = 0;
	in >> word >> pid;
	// "started 4711" gives 4711; a report that is missing, empty or begins otherwise gives 0, and
	// callers ask again.
	return word == "started" ? pid : 0;
}

std::vector<std::pair<pid_t, Reaped>> Supervision::all_reaped() const
{
	std::vector<std::pair<pid_t, Reaped>> all;
	std::istringstream in(read_file(dir_ / "reaped"));
	std::string line;
	while (std::getline(in, line)) {
		std::istringstream words(line);
		pid_t pid;
		std::string how;
		Reaped r;
		// "4711 exit 1 2.5" gives code 1 and t 2.5. The "started" line fails at its first word,
		// which is no number, and is skipped like any line with fields missing.
		if (words >> pid >> how >> r.code >> r.t) {
			r.signaled = how == "signal";
			all.emplace_back(pid, r);
		}
	}
	return all;
}

// The order of the report decides: with invoker 100 and entries for 100, 105 and 103, the result
// is 105.
pid_t Supervision::first_orphan() const
{
	pid_t invoker = started();
	for (const auto &[pid, r] : all_reaped())
		if (pid != invoker)
			return pid;
	return 0;
}

bool Supervision::harness_done()
{
	if (harness_ <= 0)
		return true;
	if (waitpid(harness_, nullptr, WNOHANG) == harness_)
		harness_ = -1;
	return harness_ <= 0;
}

void Supervision::stop()
{
	auto end = Clock::now() + std::chrono::seconds(5);
	// The harness is spared at first: while it lives, orphans stay below it and can be listed. The
	// listing is repeated because a process may fork between it and the kill.
	while (!harness_done() && Clock::now() < end) {
		for (pid_t pid : proc_descendants(harness_))
			kill(pid, SIGKILL);
		pause_ms(10);
	}
	if (!harness_done()) {
		// Not yet reaped, so the number still belongs to the harness and the wait after SIGKILL
		// collects it.
		kill(harness_, SIGKILL);
		waitpid(harness_, nullptr, 0);
	}
}

} // namespace kt
