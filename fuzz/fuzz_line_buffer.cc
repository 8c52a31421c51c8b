// Two harnesses, the first fuzzed byte choosing.  The relay against the
// model of its line cutting, with fuzzed timing of the child and of every
// sink, full sinks included (relay_model.h).  And listen_child alone, fed
// through a real pipe in writes of fuzzed sizes.  The
// output descriptor is a SOCK_SEQPACKET socket, so each chunk do_output
// writes arrives as one message and the chunk boundaries can be checked:
// the chunks put together are the input, and a chunk that does not end in a
// newline holds none and is either a full buffer or the last one.  With -d
// the output goes to a memory file instead, and every line of it must
// start with one well-formed stamp, not earlier than the one before, and
// be the input's line once the stamp is taken off.
//
// Input (FuzzedDataProvider): from the end, whether to stamp (-d), then
// for each write its size and whether to drain the pipe after it; from the
// front, the bytes written.
#include <fuzzer/FuzzedDataProvider.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/state.h"
#include "relay/listen_child.h"
#include "relay_model.h"

namespace {

constexpr std::size_t PIPE_CAPACITY = 65536; // Linux default
constexpr std::size_t MAX_WRITE = 3 * LBUF_SIZE;

[[noreturn]] void
fail(const char *what)
{
	std::fprintf(stderr, "line buffer: %s\n", what);
	std::abort();
}

struct harness {
	struct kestul_state state;
	int pipe_wr = -1;
	int capture_rd = -1;
	std::vector<std::string> chunks;
};

void
collect(harness *h)
{
	if (h->capture_rd == -1)
		return;
	for (;;) {
		char buf[2 * LBUF_SIZE];
		ssize_t n = recv(h->capture_rd, buf, sizeof(buf), MSG_DONTWAIT | MSG_TRUNC);
		if (n < 0) {
			if (errno == EAGAIN || errno == EWOULDBLOCK)
				return;
			fail("recv");
		}
		if (static_cast<std::size_t>(n) > sizeof(buf))
			fail("a chunk larger than the buffer");
		h->chunks.emplace_back(buf, static_cast<std::size_t>(n));
	}
}

std::size_t
pending(const harness *h)
{
	int n = 0;
	if (ioctl(h->state.pipe_rd, FIONREAD, &n) == -1)
		fail("FIONREAD");
	return static_cast<std::size_t>(n);
}

// listen_child blocks on an empty pipe, so it is called only while the
// pipe holds data.
void
drain(harness *h)
{
	while (pending(h) > 0) {
		if (!listen_child(&h->state))
			fail("listen_child gave up on a pipe with data");
		collect(h);
	}
}

void
check_chunks(const harness *h, const std::string &input)
{
	std::string joined;
	for (std::size_t i = 0; i < h->chunks.size(); i++) {
		const std::string &c = h->chunks[i];
		if (c.empty())
			fail("an empty chunk");
		if (c.size() > LBUF_SIZE - 1)
			fail("a chunk larger than the line buffer holds");
		bool last = i + 1 == h->chunks.size();
		if (c.back() != '\n') {
			if (c.find('\n') != std::string::npos)
				fail("a newline inside a chunk that does not end with one");
			if (c.size() != LBUF_SIZE - 1 && !last)
				fail("a short chunk without newline before the end");
		}
		joined += c;
	}
	if (joined != input)
		fail("the chunks put together differ from the input");
}

// "2026-12-21T09:14:03.518207+01:00 ": digits but for these places.
bool
is_stamp(const std::string &s)
{
	static const char FORM[] = "0000-00-00T00:00:00.000000+00:00 ";
	static_assert(sizeof(FORM) - 1 == STAMP_LEN);
	if (s.size() < STAMP_LEN)
		return false;
	for (std::size_t i = 0; i < STAMP_LEN; i++) {
		if (FORM[i] == '0' ? s[i] < '0' || s[i] > '9' :
		    FORM[i] == '+' ? s[i] != '+' && s[i] != '-' : s[i] != FORM[i])
			return false;
	}
	return true;
}

void
check_stamped(int fd, const std::string &input)
{
	std::string out, rest, previous;
	char buf[65536];
	ssize_t n;
	if (lseek(fd, 0, SEEK_SET) == -1)
		fail("lseek");
	while ((n = read(fd, buf, sizeof(buf))) > 0)
		out.append(buf, static_cast<std::size_t>(n));
	for (std::size_t at = 0; at < out.size();) {
		std::size_t nl = out.find('\n', at);
		std::size_t end = nl == std::string::npos ? out.size() : nl + 1;
		std::string line = out.substr(at, end - at);
		at = end;
		if (!is_stamp(line))
			fail("a line without a stamp");
		// One zone for the whole run: the text orders as the time.
		std::string stamp = line.substr(0, STAMP_LEN);
		if (stamp < previous)
			fail("a stamp earlier than the one before");
		previous = stamp;
		rest += line.substr(STAMP_LEN);
	}
	if (rest != input)
		fail("the lines without their stamps differ from the input");
}

// The model harness's choices, from the fuzzer's bytes.
struct fuzzed_source {
	FuzzedDataProvider *fdp;
	bool done() { return fdp->remaining_bytes() == 0; }
	bool flag() { return fdp->ConsumeBool(); }
	std::size_t range(std::size_t lo, std::size_t hi)
	{
		return fdp->ConsumeIntegralInRange<std::size_t>(lo, hi);
	}
	std::string bytes(std::size_t n) { return fdp->ConsumeBytesAsString(n); }
};

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	FuzzedDataProvider fdp(data, size);
	if (fdp.ConsumeBool()) {
		fuzzed_source src{&fdp};
		std::string result = relay_model::check_relay(src);
		if (!result.empty())
			fail(result.c_str());
		return 0;
	}
	harness h;
	kestul_state_init(&h.state);
	h.state.noclose = 0;
	h.state.syslog_enabled = false;
	h.state.timestamps = fdp.ConsumeBool();

	int p[2], s[2];
	if (pipe2(p, O_CLOEXEC) == -1)
		fail("pipe");
	h.state.pipe_rd = p[0];
	h.pipe_wr = p[1];
	if (h.state.timestamps) {
		// Stamped pieces are larger than a chunk: a file takes them all.
		if ((h.state.output_fd = memfd_create("stamped", MFD_CLOEXEC)) == -1)
			fail("memfd_create");
	} else {
		if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, s) == -1)
			fail("socketpair");
		h.state.output_fd = s[0];
		h.capture_rd = s[1];
	}

	std::string input;
	while (fdp.remaining_bytes() > 0) {
		std::size_t want = fdp.ConsumeIntegralInRange<std::size_t>(1, MAX_WRITE);
		bool drain_after = fdp.ConsumeBool();
		std::vector<unsigned char> bytes = fdp.ConsumeBytes<unsigned char>(want);
		if (bytes.empty())
			break;
		if (pending(&h) + bytes.size() > PIPE_CAPACITY)
			drain(&h);
		if (write(h.pipe_wr, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
			fail("short write to the pipe");
		input.append(bytes.begin(), bytes.end());
		if (drain_after)
			drain(&h);
	}
	drain(&h);
	close(h.pipe_wr);
	while (listen_child(&h.state))
		collect(&h);
	collect(&h);
	if (h.state.pos != 0)
		fail("bytes still held after the end of the pipe");

	if (h.state.timestamps)
		check_stamped(h.state.output_fd, input);
	else
		check_chunks(&h, input);
	close(h.state.pipe_rd);
	close(h.state.output_fd);
	if (h.capture_rd != -1)
		close(h.capture_rd);
	return 0;
}
