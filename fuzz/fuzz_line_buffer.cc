// listen_child fed through a real pipe in writes of fuzzed sizes.  The
// output descriptor is a SOCK_SEQPACKET socket, so each chunk do_output
// writes arrives as one message and the chunk boundaries can be checked:
// the chunks put together are the input, and a chunk that does not end in a
// newline holds none and is either a full buffer or the last one.
//
// Input (FuzzedDataProvider): from the end, for each write its size and
// whether to drain the pipe after it; from the front, the bytes written.
#include <fuzzer/FuzzedDataProvider.h>
#include <fcntl.h>
#include <sys/ioctl.h>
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

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	FuzzedDataProvider fdp(data, size);
	harness h;
	kestul_state_init(&h.state);
	h.state.noclose = 0;
	h.state.syslog_enabled = false;

	int p[2], s[2];
	if (pipe2(p, O_CLOEXEC) == -1)
		fail("pipe");
	if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, s) == -1)
		fail("socketpair");
	h.state.pipe_rd = p[0];
	h.pipe_wr = p[1];
	h.state.output_fd = s[0];
	h.capture_rd = s[1];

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

	check_chunks(&h, input);
	close(h.state.pipe_rd);
	close(h.state.output_fd);
	close(h.capture_rd);
	return 0;
}
