// Honest capture of syslog(3).  glibc sends every message as one datagram
// to the fixed path /dev/log.  A test binds a socket of its own and runs
// the code under test in a private mount namespace whose /dev is a fresh
// tmpfs: the usual device nodes bound in from the real /dev, and /dev/log
// bound to the test's socket.  Nothing is created in, or sent to, the real
// /dev.  Needs root (CAP_SYS_ADMIN); see devlog_unavailable.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/e2e.h"

namespace kt {

// One message as glibc's syslog(3) sends it to a local socket:
// "<PRI>Mmm dd hh:mm:ss TAG[PID]: MSG", or "TAG: MSG" without LOG_PID.
struct SyslogMessage {
	int priority = -1;     // the severity, PRI & 7 (LOG_NOTICE is 5)
	int facility = -1;     // the facility code, PRI & ~7 (LOG_DAEMON is 24)
	std::string timestamp; // "Mmm dd hh:mm:ss"
	std::string tag;
	pid_t pid = 0;         // 0 when the message carries none
	std::string message;   // everything after "TAG[PID]: ", byte for byte
};

// Splits one datagram into its parts; nullopt when it has not that form.
std::optional<SyslogMessage> parse_syslog(const std::string &datagram);

// Empty when this process may set up a private /dev/log (it can enter a
// mount namespace and mount there); otherwise the reason, for GTEST_SKIP.
std::string devlog_unavailable();

// A datagram socket bound at path, close-on-exec, that nobody reads until
// the caller does: a syslog daemon that may stop reading.  -1 on failure.
int bind_datagram_socket(const std::string &path);

// devlog_unavailable, and root's too: "" when a test may bind a socket of
// its own over /dev/log for a kestul it starts.
std::string devlog_needs();

// For a process already forked for the purpose (it changes the caller's
// view of the file system for good): enters a private mount namespace and
// puts a fresh /dev there in which /dev/log is the socket at socket_path.
// Present in that /dev, when the real one has them: null, zero, full,
// random, urandom, tty, ptmx, pts/, shm/, and the links fd, stdin, stdout,
// stderr into /proc/self/fd.  Returns "" on success, else what failed.
std::string enter_private_devlog(const std::string &socket_path);

// A datagram socket bound in a temp dir of its own, read by a thread of its
// own into a queue.  The kernel holds only a handful of datagrams for an
// unread socket (net.unix.max_dgram_qlen) and then blocks the sender, so
// reading all the time keeps a chatty program under test from stalling.
class DevLog {
public:
	DevLog();
	~DevLog();
	DevLog(const DevLog &) = delete;
	DevLog &operator=(const DevLog &) = delete;

	// The socket, to be bound over /dev/log.
	const std::string &path() const { return path_; }

	// The next datagram, waiting up to timeout_seconds; "" when none came.
	std::string receive(double timeout_seconds = 5);
	// Every datagram until none has come for quiet_ms, in arrival order.
	std::vector<std::string> receive_all(int quiet_ms = 200);
	// receive_all, parsed.  A datagram that does not parse comes back with
	// priority -1 and the whole datagram as its message, so that comparing
	// it fails visibly.
	std::vector<SyslogMessage> receive_messages(int quiet_ms = 200);

private:
	void read_loop();

	TempDir dir_;
	std::string path_;
	int fd_ = -1;
	int stop_[2] = {-1, -1};
	std::mutex mutex_;
	std::condition_variable arrived_;
	std::deque<std::string> queue_;
	std::thread reader_;
};

// Like run_until_exit, with argv run inside the private /dev/log of devlog
// (through the helper program devlog_ns).  Exit status 125 and a line on
// standard error when the namespace could not be set up.
RunResult run_with_devlog(const DevLog &devlog, const std::vector<std::string> &argv,
    const RunOptions &opts = {});

} // namespace kt
