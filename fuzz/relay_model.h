// The relay against a model of its line cutting, on input and timing that
// a source of choices decides: for the fuzz target (fuzz_line_buffer.cc)
// and for a test with random choices (tests/relay_model_test.cc).
//
// The child's pipe, the output file (a stream socket with a small buffer)
// and syslog (a datagram socket pair with a small buffer) are real, and the
// event queue is the supervisor's, so full sinks, the paused pipe and the
// write events all happen as in a run.  The choices say what the child
// writes and when, when each sink is read and how much, and whether the
// supervisor's read or the one-piece read is used.  At the end every byte
// and message must be there: the stream the child's bytes (with -d, every
// line stamped, in order, and the child's line once the stamp is off), and
// syslog exactly the messages of the model: each line a message without its
// newline, a line of 4095 bytes or more in pieces of 4095 bytes, a partial
// line at the end one message, each message ending at a zero byte.
#pragma once

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <vector>

#include "config/state.h"
#include "platform/event_queue.h"
#include "relay/listen_child.h"
#include "relay/output.h"

namespace relay_model {

constexpr std::size_t PIECE = LBUF_SIZE - 1;

// The messages the relay has always cut from input.
inline std::vector<std::string>
model_messages(const std::string &input)
{
	std::vector<std::string> out;
	for (std::size_t at = 0; at < input.size();) {
		std::size_t nl = input.find('\n', at);
		std::string m;
		if (nl != std::string::npos && nl - at < PIECE) {
			m = input.substr(at, nl - at);
			at = nl + 1;
		} else {
			m = input.substr(at, PIECE);
			at += m.size();
		}
		out.push_back(m.substr(0, m.find('\0')));
	}
	return out;
}

// "2026-12-21T09:14:03.518207+01:00 ": digits but for these places.
inline bool
is_stamp(const std::string &s)
{
	static const char FORM[] = "0000-00-00T00:00:00.000000+00:00 ";
	static_assert(sizeof(FORM) - 1 == STAMP_LEN);
	if (s.size() < STAMP_LEN)
		return false;
	for (std::size_t i = 0; i < STAMP_LEN; i++)
		if (FORM[i] == '0' ? s[i] < '0' || s[i] > '9' :
		    FORM[i] == '+' ? s[i] != '+' && s[i] != '-' : s[i] != FORM[i])
			return false;
	return true;
}

// The stamps taken off again; "" and *why set when a line has none, or one
// earlier than the line before.
inline std::string
unstamped(const std::string &out, std::string *why)
{
	std::string rest, previous;
	for (std::size_t at = 0; at < out.size();) {
		std::size_t nl = out.find('\n', at);
		std::size_t end = nl == std::string::npos ? out.size() : nl + 1;
		std::string line = out.substr(at, end - at);
		at = end;
		if (!is_stamp(line)) {
			*why = "a line without a stamp";
			return "";
		}
		// One zone for the whole run: the text orders as the time.
		std::string stamp = line.substr(0, STAMP_LEN);
		if (stamp < previous) {
			*why = "a stamp earlier than the one before";
			return "";
		}
		previous = stamp;
		rest += line.substr(STAMP_LEN);
	}
	return rest;
}

struct run {
	struct kestul_state state;
	int pipe_wr = -1;
	int stream_rd = -1;
	int log_rd = -1;
	bool ended = false;   // the relay saw the end of the pipe
	bool bulk = false;    // the supervisor's read, else the one-piece read
	std::string input, stream;
	std::vector<std::string> messages;
	std::string failure;

	~run()
	{
		for (int fd : {state.pipe_rd, pipe_wr, state.output_fd, stream_rd, state.syslog.fd,
		               log_rd, state.kq})
			if (fd >= 0)
				close(fd);
	}

	std::size_t in_pipe() const
	{
		int n = 0;
		return ioctl(state.pipe_rd, FIONREAD, &n) == 0 && n > 0 ? static_cast<std::size_t>(n) : 0;
	}

	// A read as the loop makes it on a read event: never while a batch is
	// out, and never on an empty pipe that still has a writer (it would
	// block).
	void read_pipe()
	{
		if (ended || relay_busy(&state) || (pipe_wr >= 0 && in_pipe() == 0))
			return;
		bool more = bulk ? listen_child_bulk(&state) : listen_child(&state);
		if (!more)
			ended = true;
	}

	void serve()
	{
		struct kevent ev;
		struct timespec none = {0, 0};
		for (int i = 0; i < 8 && kevent(state.kq, nullptr, 0, &ev, 1, &none) == 1; i++) {
			if (ev.filter == EVFILT_WRITE)
				relay_writable(&state, static_cast<int>(ev.ident));
			else if (ev.filter == EVFILT_READ)
				read_pipe();
		}
	}

	void take_stream(std::size_t most)
	{
		char buf[65536];
		while (most > 0) {
			ssize_t n = recv(stream_rd, buf, std::min(most, sizeof(buf)), MSG_DONTWAIT);
			if (n <= 0)
				return;
			stream.append(buf, static_cast<std::size_t>(n));
			most -= static_cast<std::size_t>(n);
		}
	}

	void take_log(std::size_t most)
	{
		char buf[8192];
		for (; log_rd >= 0 && most > 0; most--) {
			ssize_t n = recv(log_rd, buf, sizeof(buf), MSG_DONTWAIT);
			if (n < 0)
				return;
			std::string d(buf, static_cast<std::size_t>(n));
			std::size_t body = d.find("]: ");
			messages.push_back(body == std::string::npos ? "unparsed: " + d : d.substr(body + 3));
		}
	}

	// The pipe is non-blocking on the child's side: when it is full, the
	// sinks are read and the events served, as the supervisor would.
	void write_pipe(const std::string &bytes)
	{
		for (std::size_t done = 0, round = 0; done < bytes.size(); round++) {
			if (round > 100000) {
				failure = "the relay does not read a full pipe";
				return;
			}
			ssize_t n = write(pipe_wr, bytes.data() + done, bytes.size() - done);
			if (n > 0) {
				done += static_cast<std::size_t>(n);
				continue;
			}
			take_stream(1 << 20);
			take_log(1000);
			serve();
			read_pipe();
		}
		input += bytes;
	}
};

inline bool
small_buffer(int fd)
{
	int size = 4096;
	return setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)) == 0;
}

// Source: bool flag(), std::size_t range(lo, hi), std::string bytes(n),
// bool done().  Returns "" when the relay matched the model, else what did
// not.
template <class Source>
std::string
check_relay(Source &src)
{
	run r;
	kestul_state_init(&r.state);
	r.state.mode = MODE_SUPERVISING;
	r.state.noclose = 0;
	r.state.syslog_enabled = src.flag();
	r.state.timestamps = src.flag();
	r.bulk = src.flag();

	int p[2], s[2], l[2];
	if ((r.state.kq = kqueuex(KQUEUE_CLOEXEC)) == -1 || pipe2(p, O_CLOEXEC) == -1 ||
	    fcntl(p[1], F_SETFL, O_NONBLOCK) == -1 ||
	    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s) == -1 || !small_buffer(s[0]))
		return "set-up";
	r.state.pipe_rd = p[0];
	r.pipe_wr = p[1];
	r.state.output_fd = s[0];
	r.stream_rd = s[1];
	if (r.state.syslog_enabled) {
		if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, l) == -1 || !small_buffer(l[0]))
			return "set-up";
		r.state.syslog.fd = l[0];
		r.log_rd = l[1];
	}
	struct kevent change;
	EV_SET(&change, static_cast<std::uintptr_t>(p[0]), EVFILT_READ, EV_ADD | EV_CLEAR, 0, 0,
	       nullptr);
	if (kevent(r.state.kq, &change, 1, nullptr, 0, nullptr) == -1)
		return "register";

	while (!src.done() && r.failure.empty()) {
		switch (src.range(0, 4)) {
		case 0:
			r.write_pipe(src.bytes(src.range(1, 3 * LBUF_SIZE)));
			break;
		case 1:
			r.serve();
			break;
		case 2:
			r.take_stream(src.range(1, 65536));
			break;
		case 3:
			r.take_log(src.range(1, 20));
			break;
		default:
			r.read_pipe();
			break;
		}
	}
	if (!r.failure.empty())
		return r.failure;
	close(r.pipe_wr);
	r.pipe_wr = -1;
	for (int round = 0; !r.ended || relay_busy(&r.state); round++) {
		if (round > 100000)
			return "the relay does not finish";
		r.take_stream(1 << 20);
		r.take_log(1000);
		r.serve();
		r.read_pipe();
	}
	r.take_stream(1 << 20);
	r.take_log(1000);
	if (r.state.pos != 0)
		return "bytes still held after the end of the pipe";

	std::string why;
	std::string streamed = r.state.timestamps ? unstamped(r.stream, &why) : r.stream;
	if (!why.empty())
		return why;
	if (streamed != r.input)
		return "the stream differs from the child's bytes";
	if (r.state.syslog_enabled && r.messages != model_messages(r.input))
		return "the syslog messages differ from the model's";
	return "";
}

} // namespace relay_model
