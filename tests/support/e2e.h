// Helpers for tests that drive real processes: temporary directories,
// running programs with captured output, and waiting for conditions.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace kt {

// Path of the built kestul binary, and of a helper program built from
// tests/programs/NAME.cc.
std::string kestul_binary();
std::string test_program(const std::string &name);

// A fresh directory under $TMPDIR (or /tmp), removed with its contents.
class TempDir {
public:
	TempDir();
	~TempDir();
	TempDir(const TempDir &) = delete;
	TempDir &operator=(const TempDir &) = delete;
	const std::string &path() const { return path_; }
	std::string operator/(const std::string &name) const { return path_ + "/" + name; }
private:
	std::string path_;
};

struct RunResult {
	int status = -1;     // raw wait status
	std::string out;     // everything written to standard output
	std::string err;     // everything written to standard error
	bool exited() const;
	int exit_code() const; // -1 unless exited normally
};

struct RunOptions {
	std::string cwd;                 // empty: inherit
	std::vector<std::string> env;    // extra NAME=VALUE entries
	std::string stdin_data;          // fed to standard input, then closed
	double timeout_seconds = 30;     // the run is killed after this long
};

// Runs argv[0] (searched along PATH) with the arguments, every signal at
// its default and none blocked, and waits until it has ended AND both
// output streams have reached their end (so a daemon that keeps the
// descriptors open keeps run() waiting until it closes them or the timeout
// kills the direct child only).  For kestul, use
// run_until_exit when the detached process keeps the pipes.
RunResult run(const std::vector<std::string> &argv, const RunOptions &opts = {});

// Like run, but returns as soon as the direct child has exited; output
// captured up to that moment is returned.  Standard output and error go to
// files in a private temp dir, so detached descendants never block us.
RunResult run_until_exit(const std::vector<std::string> &argv, const RunOptions &opts = {});

// Polls pred every few milliseconds until it holds or the timeout passes.
bool wait_until(const std::function<bool()> &pred, double timeout_seconds = 10);
// Waits until the pidfile at path names a process; its id, or 0 when none
// came within the time.
pid_t wait_for_pid(const std::string &path, double timeout_seconds = 10);

// Seconds on CLOCK_MONOTONIC, the clock of the reap times that the
// subreaper program notes.
double now();
// How often what occurs in text, overlaps counted.
int count_of(const std::string &text, const std::string &what);
// a, then b: option lists put together.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string> &b);

std::string read_file(const std::string &path);     // "" if missing
void write_file(const std::string &path, const std::string &data);
bool file_exists(const std::string &path);
bool process_alive(pid_t pid);                       // exists and is not a zombie
pid_t read_pid_file(const std::string &path);        // 0 if missing or empty

// Kill a process we started (by pid), and wait until it is gone.
void kill_and_wait(pid_t pid, int sig = 9, double timeout_seconds = 5);

bool is_root();

// In a forked child: every signal at its default disposition, none blocked.
void reset_signal_state();

// In a forked child: executes argv (argv[0] searched along PATH) or ends
// the child with status 127.
[[noreturn]] void exec_or_exit(const std::vector<std::string> &argv);

} // namespace kt
