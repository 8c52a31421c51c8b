/*
 * Captures syslog traffic by binding a test's own datagram socket over /dev/log in a private mount
 * namespace. DevLog owns the socket and a reader thread, which moves datagrams into a queue
 * guarded by mutex_; receive and the calls built on it take them out in order of arrival.
 * enter_private_devlog changes the calling process itself, so it belongs in a forked child, while
 * run_with_devlog goes through a helper program instead.
 */
#include "support/devlog.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kt {

namespace {

// Reads errno, so it has to be called before any cleanup that could overwrite it.
std::string
failed(const std::string &what)
{
	return what + ": " + std::strerror(errno);
}

bool
all_digits(const std::string &s)
{
	// Refusing the empty string keeps "<>" and "[]" from passing as numbers in parse_syslog.
	if (s.empty())
		return false;
	for (char c : s)
		if (c < '0' || c > '9')
			return false;
	return true;
}

// An empty regular file to bind a non-directory over.
bool
make_mount_point(const std::string &path)
{
	// O_EXCL makes an existing path an error. Mode 0 is enough because the bind mount hides this
	// file.
	int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0);
	if (fd == -1)
		return false;
	close(fd);
	return true;
}

// Fills the tmpfs at stage with what programs expect of /dev, bound from the
// real /dev, which is still in place.
std::string
populate_dev(const std::string &stage, const std::string &socket_path)
{
	static const char *const nodes[] = {"null", "zero", "full", "random", "urandom", "tty", "ptmx"};
	static const char *const dirs[] = {"pts", "shm"};
	static const char *const links[][2] = {
		{"fd", "/proc/self/fd"},
		{"stdin", "/proc/self/fd/0"},
		{"stdout", "/proc/self/fd/1"},
		{"stderr", "/proc/self/fd/2"},
	};
	struct stat st;

	for (const char *name : nodes) {
		std::string real = std::string("/dev/") + name;
		std::string mine = stage + "/" + name;
		// A node the real /dev lacks is skipped, not reported as a failure.
		if (stat(real.c_str(), &st) == -1 || !S_ISCHR(st.st_mode))
			continue;
		if (!make_mount_point(mine))
			return failed("create " + mine);
		if (mount(real.c_str(), mine.c_str(), nullptr, MS_BIND, nullptr) == -1)
			return failed("bind " + real);
	}
	for (const char *name : dirs) {
		std::string real = std::string("/dev/") + name;
		std::string mine = stage + "/" + name;
		if (stat(real.c_str(), &st) == -1 || !S_ISDIR(st.st_mode))
			continue;
		if (mkdir(mine.c_str(), 0755) == -1)
			return failed("create " + mine);
		// MS_REC brings along whatever is mounted below the directory.
		if (mount(real.c_str(), mine.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == -1)
			return failed("bind " + real);
	}
	for (const auto &link : links)
		if (symlink(link[1], (stage + "/" + link[0]).c_str()) == -1)
			return failed(std::string("link ") + link[0]);

	std::string log = stage + "/log";
	if (!make_mount_point(log))
		return failed("create " + log);
	// Binding the socket's file makes a connect to /dev/log reach the socket bound at socket_path.
	if (mount(socket_path.c_str(), log.c_str(), nullptr, MS_BIND, nullptr) == -1)
		return failed("bind " + socket_path);
	return "";
}

} // namespace

// Returns a descriptor the caller must close, or -1 with nothing left open.
int
bind_datagram_socket(const std::string &path)
{
	int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	struct sockaddr_un addr = {};
	addr.sun_family = AF_UNIX;
	std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
	if (fd == -1 || bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) == -1) {
		if (fd != -1)
			close(fd);
		return -1;
	}
	return fd;
}

std::string
devlog_needs()
{
	// Checked first so that an unprivileged run gets the plainer reason without forking a probe.
	// An empty result means nothing is missing.
	if (!is_root())
		return "needs root: the syslog socket is bound over /dev/log in a private mount namespace";
	return devlog_unavailable();
}

// For "<13>Jan  2 03:04:05 prog[42]: hi", gt is 3 and 13 splits into priority 5 and facility 8,
// which stays in its shifted form as in the LOG_ constants. The timestamp is the 15 characters
// from index 4, the tag is "prog", the pid 42 and the message "hi".
std::optional<SyslogMessage>
parse_syslog(const std::string &d)
{
	SyslogMessage m;

	std::size_t gt = d.find('>');
	// A '>' at index 4 at the latest allows three digits at most, as in "<191>".
	if (d.empty() || d[0] != '<' || gt == std::string::npos || gt > 4)
		return std::nullopt;
	std::string pri = d.substr(1, gt - 1);
	if (!all_digits(pri))
		return std::nullopt;
	m.priority = std::atoi(pri.c_str()) & LOG_PRIMASK;
	m.facility = std::atoi(pri.c_str()) & LOG_FACMASK;

	std::size_t p = gt + 1;
	if (d.size() < p + 16 || d[p + 3] != ' ' || d[p + 6] != ' ' || d[p + 9] != ':' ||
	    d[p + 12] != ':' || d[p + 15] != ' ')
		return std::nullopt;
	m.timestamp = d.substr(p, 15);
	p += 16;

	// The header ends at the first ": "; a tag holding one would be cut there.
	std::size_t colon = d.find(": ", p);
	if (colon == std::string::npos)
		return std::nullopt;
	std::string head = d.substr(p, colon - p);
	m.message = d.substr(colon + 2);
	// The last '[' is used, so "a[b][7]" gives tag "a[b]" and pid 7. Brackets around anything but
	// digits stay in the tag.
	std::size_t open = head.rfind('[');
	if (!head.empty() && head.back() == ']' && open != std::string::npos &&
	    all_digits(head.substr(open + 1, head.size() - open - 2))) {
		m.tag = head.substr(0, open);
		m.pid = static_cast<pid_t>(std::atol(head.c_str() + open + 1));
	} else {
		m.tag = head;
	}
	return m;
}

std::string
devlog_unavailable()
{
	// The probe runs once per process and its answer is kept. It unshares in a child so that the
	// caller's own mount namespace is untouched.
	static const std::string reason = [] {
		pid_t pid = fork();
		if (pid == 0) {
			if (unshare(CLONE_NEWNS) == -1)
				_exit(1);
			if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == -1)
				_exit(2);
			_exit(0);
		}
		int status = 0;
		if (pid == -1 || waitpid(pid, &status, 0) != pid)
			return std::string("cannot fork to probe mount namespaces");
		if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
			return std::string();
		return std::string("a private /dev/log needs a private mount namespace "
		    "(root with CAP_SYS_ADMIN)");
	}();
	return reason;
}

std::string
enter_private_devlog(const std::string &socket_path)
{
	if (unshare(CLONE_NEWNS) == -1)
		return failed("unshare(CLONE_NEWNS)");
	// A new namespace can still share mount events with the old one. Without this step the mounts
	// below could show up outside, and moving a mount whose parent is shared would be refused.
	if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == -1)
		return failed("make mounts private");

	// The new /dev is built beside the socket and moved into place last, so
	// the real nodes are there to bind from while it is filled.
	std::size_t slash = socket_path.rfind('/');
	// For "/tmp/x/log" the template is "/tmp/x/dev.XXXXXX", which mkdtemp then fills in place.
	std::string parent = slash == std::string::npos ? "." : socket_path.substr(0, slash);
	std::string stage = parent + "/dev.XXXXXX";
	if (mkdtemp(stage.data()) == nullptr)
		return failed("mkdtemp " + stage);
	if (mount("tmpfs", stage.c_str(), "tmpfs", MS_NOSUID, "mode=755") == -1) {
		std::string why = failed("mount tmpfs");
		rmdir(stage.c_str());
		return why;
	}
	std::string why = populate_dev(stage, socket_path);
	// The move takes the bind mounts inside the tmpfs along with it.
	if (why.empty() && mount(stage.c_str(), "/dev", nullptr, MS_MOVE, nullptr) == -1)
		why = failed("move onto /dev");
	// On failure the lazy unmount detaches the tmpfs with all its binds. Either way stage is then
	// a plain empty directory again, which rmdir can remove.
	if (!why.empty())
		umount2(stage.c_str(), MNT_DETACH);
	rmdir(stage.c_str());
	return why;
}

DevLog::DevLog() : path_(dir_ / "log")
{
	struct sockaddr_un addr = {};
	addr.sun_family = AF_UNIX;
	// The path and its terminating NUL must both fit in sun_path, hence >= and the + 1 in the
	// copy.
	if (path_.size() >= sizeof(addr.sun_path)) {
		std::fprintf(stderr, "devlog: socket path too long: %s\n", path_.c_str());
		std::abort();
	}
	std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
	fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (fd_ == -1 || bind(fd_, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) == -1 ||
	    pipe2(stop_, O_CLOEXEC) == -1) {
		std::perror("devlog: socket");
		std::abort();
	}
	// Reached through the bind mount only, by whatever user logs.
	chmod(path_.c_str(), 0666);
	// Started last, since the thread uses fd_ and stop_ at once.
	reader_ = std::thread([this] { read_loop(); });
}

// One byte in the pipe wakes the poll in read_loop. The join must come before the closes, or the
// thread could use descriptors that are already closed.
DevLog::~DevLog()
{
	(void)!write(stop_[1], "", 1);
	reader_.join();
	close(fd_);
	close(stop_[0]);
	close(stop_[1]);
}

void
DevLog::read_loop()
{
	for (;;) {
		struct pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
		if (poll(fds, 2, -1) == -1) {
			if (errno == EINTR)
				continue;
			return;
		}
		// Tested before the socket, so datagrams still pending do not delay shutdown.
		if (fds[1].revents != 0)
			return;
		// The true size of the next datagram, so none is ever cut.
		ssize_t size = recv(fd_, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
		// Nothing to read after all, or a socket error: go back to poll instead of blocking in
		// recv, where the stop pipe would go unnoticed.
		if (size < 0)
			continue;
		std::string datagram(static_cast<std::size_t>(size), '\0');
		ssize_t n = recv(fd_, datagram.data(), datagram.size(), MSG_DONTWAIT);
		if (n < 0)
			continue;
		datagram.resize(static_cast<std::size_t>(n));
		{
			std::lock_guard<std::mutex> lock(mutex_);
			queue_.push_back(std::move(datagram));
		}
		arrived_.notify_all();
	}
}

std::string
DevLog::receive(double timeout_seconds)
{
	std::unique_lock<std::mutex> lock(mutex_);
	auto timeout = std::chrono::duration<double>(timeout_seconds);
	// The predicate returns at once if something is already queued and ignores spurious wakeups.
	// An empty string tells the caller that the time ran out.
	if (!arrived_.wait_for(lock, timeout, [this] { return !queue_.empty(); }))
		return "";
	std::string d = std::move(queue_.front());
	queue_.pop_front();
	return d;
}

// The quiet time starts afresh after each datagram: with 200, messages 150 ms apart keep the call
// going. It is a gap, not a total limit.
std::vector<std::string>
DevLog::receive_all(int quiet_ms)
{
	std::vector<std::string> all;
	for (;;) {
		std::string d = receive(quiet_ms / 1000.0);
		if (d.empty())
			return all;
		all.push_back(std::move(d));
	}
}

std::vector<SyslogMessage>
DevLog::receive_messages(int quiet_ms)
{
	std::vector<SyslogMessage> all;
	for (const std::string &d : receive_all(quiet_ms)) {
		std::optional<SyslogMessage> m = parse_syslog(d);
		if (!m) {
			// A datagram that does not parse is kept whole as the message, so a test still sees
			// it.
			m = SyslogMessage{};
			m->message = d;
		}
		all.push_back(std::move(*m));
	}
	return all;
}

RunResult
run_with_devlog(const DevLog &devlog, const std::vector<std::string> &argv, const RunOptions &opts)
{
	// With argv {"prog", "x"} the command becomes devlog_ns, the socket path, "--", "prog", "x".
	// devlog must stay alive for the whole run, as its thread does the collecting.
	std::vector<std::string> wrapped = {test_program("devlog_ns"), devlog.path(), "--"};
	wrapped.insert(wrapped.end(), argv.begin(), argv.end());
	return run_until_exit(wrapped, opts);
}

} // namespace kt
