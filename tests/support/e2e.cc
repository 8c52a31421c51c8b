/*
 * Starts real programs in forked children and gathers their output and wait status for tests, with
 * small file, process and clock helpers beside them. run() and run_until_exit() share one path:
 * spawn() forks, wires up descriptors 0 to 2 and execs, then wait_with_timeout() reaps the child
 * or kills it. They differ in where output goes: run() drains pipes until end of data,
 * run_until_exit() reads files back once the child is gone. Deadlines are built on now(), a
 * monotonic clock, so setting the system time does not move them.
 */
#include "support/e2e.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/procfs.h"

namespace kt {

std::string kestul_binary() { return KESTUL_BINARY; }
std::string test_program(const std::string &name) { return std::string(TEST_PROGRAMS_DIR) + "/" + name; }

TempDir::TempDir()
{
	const char *base = std::getenv("TMPDIR");
	std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kestul-test.XXXXXX";
	// mkdtemp overwrites the X's in place, so it needs a writable copy that ends in a null byte.
	std::vector<char> buf(tmpl.begin(), tmpl.end());
	buf.push_back('\0');
	if (mkdtemp(buf.data()) == nullptr)
		std::abort();
	path_ = buf.data();
}

TempDir::~TempDir()
{
	// The error_code overload keeps a failed removal from throwing out of the destructor.
	std::error_code ec;
	std::filesystem::remove_all(path_, ec);
}

bool RunResult::exited() const { return WIFEXITED(status); }
int RunResult::exit_code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

namespace {

pid_t spawn(const std::vector<std::string> &argv, const RunOptions &opts, int in_fd, int out_fd, int err_fd)
{
	pid_t pid = fork();
	if (pid != 0)
		return pid;
	dup2(in_fd, 0);
	dup2(out_fd, 1);
	dup2(err_fd, 2);
	// The copies that dup2 made at 0 to 2 stay open across exec; other inherited descriptors below
	// 1024 go here. A stray pipe end kept by the child could hold off the end of data that a
	// reader waits for.
	for (int fd = 3; fd < 1024; fd++)
		close(fd);
	if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0)
		_exit(126);
	// putenv keeps the pointer it is given, so each entry needs a copy that lives until exec.
	for (const auto &e : opts.env)
		putenv(strdup(e.c_str()));
	// Ignored signals and the blocked mask survive exec, and run() leaves SIGPIPE ignored in the
	// test process; without this, later children would inherit that.
	reset_signal_state();
	exec_or_exit(argv);
}

// True only when the child ended by itself in time. After the deadline it is killed and then
// reaped with a blocking waitpid, so no zombie stays behind and status shows SIGKILL.
bool wait_with_timeout(pid_t pid, int *status, double timeout)
{
	double deadline = now() + timeout;
	for (;;) {
		pid_t r = waitpid(pid, status, WNOHANG);
		if (r == pid)
			return true;
		if (r < 0 && errno != EINTR)
			return false;
		if (now() > deadline) {
			kill(pid, SIGKILL);
			waitpid(pid, status, 0);
			return false;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(2));
	}
}

} // namespace

RunResult run(const std::vector<std::string> &argv, const RunOptions &opts)
{
	int in[2], out[2], err[2];
	if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
		std::abort();
	pid_t pid = spawn(argv, opts, in[0], out[1], err[1]);
	// The parent has to drop its own copies of the write ends, or the reads below would never see
	// end of data.
	close(in[0]);
	close(out[1]);
	close(err[1]);
	// A child that exits without reading its input then makes write fail with EPIPE instead of
	// killing the test process.
	signal(SIGPIPE, SIG_IGN);
	if (!opts.stdin_data.empty())
		(void)!write(in[1], opts.stdin_data.data(), opts.stdin_data.size());
	close(in[1]);

	RunResult r;
	double deadline = now() + opts.timeout_seconds;
	struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
	std::string *dst[2] = {&r.out, &r.err};
	int open_count = 2;
	while (open_count > 0) {
		int left = static_cast<int>((deadline - now()) * 1000);
		if (left <= 0)
			break;
		// A timeout or an interrupted poll goes back to the deadline check, which alone ends the
		// loop early.
		if (poll(fds, 2, left) <= 0)
			continue;
		for (int i = 0; i < 2; i++) {
			if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
				continue;
			char buf[65536];
			ssize_t n = read(fds[i].fd, buf, sizeof(buf));
			if (n > 0) {
				dst[i]->append(buf, n);
			} else {
				close(fds[i].fd);
				// poll skips entries with a negative descriptor, so the other stream can be
				// drained alone.
				fds[i].fd = -1;
				open_count--;
			}
		}
	}
	for (auto &f : fds)
		if (f.fd >= 0)
			close(f.fd);
	// Grants at least 0.1 s even when draining used up the whole timeout, so a child that is just
	// exiting can still be reaped normally.
	wait_with_timeout(pid, &r.status, std::max(0.1, deadline - now()));
	return r;
}

RunResult run_until_exit(const std::vector<std::string> &argv, const RunOptions &opts)
{
	TempDir dir;
	int in[2];
	if (pipe2(in, O_CLOEXEC))
		std::abort();
	int out_fd = open((dir / "out").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
	int err_fd = open((dir / "err").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
	pid_t pid = spawn(argv, opts, in[0], out_fd, err_fd);
	close(in[0]);
	signal(SIGPIPE, SIG_IGN);
	if (!opts.stdin_data.empty())
		(void)!write(in[1], opts.stdin_data.data(), opts.stdin_data.size());
	close(in[1]);
	RunResult r;
	wait_with_timeout(pid, &r.status, opts.timeout_seconds);
	close(out_fd);
	close(err_fd);
	// Has to happen before dir goes out of scope, which deletes the files. Descendants still
	// running keep writing to the unlinked files without error.
	r.out = read_file(dir / "out");
	r.err = read_file(dir / "err");
	return r;
}

bool wait_until(const std::function<bool()> &pred, double timeout_seconds)
{
	double deadline = now() + timeout_seconds;
	for (;;) {
		// The condition is tested before the clock, so even a zero timeout tries it once.
		if (pred())
			return true;
		if (now() > deadline)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
}

pid_t wait_for_pid(const std::string &path, double timeout_seconds)
{
	pid_t pid = 0;
	// A pidfile that exists but is still empty reads as 0, so polling goes on until a number is in
	// it.
	wait_until([&] { return (pid = read_pid_file(path)) > 0; }, timeout_seconds);
	return pid;
}

double now()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

int count_of(const std::string &text, const std::string &what)
{
	int n = 0;
	// Moving on by one character counts overlaps: "aa" occurs twice in "aaa".
	for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
		n++;
	return n;
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string> &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

std::string read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::ostringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

void write_file(const std::string &path, const std::string &data)
{
	std::ofstream out(path, std::ios::binary | std::ios::trunc);
	out << data;
}

bool file_exists(const std::string &path)
{
	// lstat does not follow links, so a dangling symbolic link counts as existing.
	struct stat st;
	return lstat(path.c_str(), &st) == 0;
}

bool process_alive(pid_t pid)
{
	if (pid <= 0)
		return false;
	auto fields = proc_stat_fields(pid);
	return !fields.empty() && fields[0] != "Z" && fields[0] != "X";
}

pid_t read_pid_file(const std::string &path)
{
	std::string s = read_file(path);
	return s.empty() ? 0 : static_cast<pid_t>(std::atol(s.c_str()));
}

void kill_and_wait(pid_t pid, int sig, double timeout_seconds)
{
	if (pid <= 0)
		return;
	kill(pid, sig);
	waitpid(pid, nullptr, WNOHANG);
	// waitpid reaps the process if it is our child; for any other process it merely fails, and
	// process_alive decides.
	wait_until([&] { waitpid(pid, nullptr, WNOHANG); return !process_alive(pid); }, timeout_seconds);
}

bool is_root() { return geteuid() == 0; }

void reset_signal_state()
{
	for (int sig = 1; sig < NSIG; sig++)
		if (sig != SIGKILL && sig != SIGSTOP)
			signal(sig, SIG_DFL);
	sigset_t none;
	sigemptyset(&none);
	sigprocmask(SIG_SETMASK, &none, nullptr);
}

void exec_or_exit(const std::vector<std::string> &argv)
{
	std::vector<char *> args;
	for (const auto &a : argv)
		args.push_back(const_cast<char *>(a.c_str()));
	args.push_back(nullptr);
	execvp(args[0], args.data());
	// _exit skips the exit handlers and stdio buffers copied from the parent, which would
	// otherwise run or be flushed twice.
	_exit(127);
}

} // namespace kt
