// The output file's disk fills at whatever byte a write has reached: the
// rest of the line that write cut goes first once there is room, so every
// line of the file is whole.  The end-to-end full-disk tests meet the cut at
// one place only, and which write it falls in depends on how the child's
// lines happened to be read; here the relay's own read and write path is
// driven with every cut in a range, in one process of its own.
// RLIMIT_FSIZE stands in for the full disk: a write that crosses the limit
// is cut there, the next fails (EFBIG), and raising the limit makes room.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/state.h"
#include "relay/listen_child.h"
#include "support/child.h"
#include "support/e2e.h"

namespace {

const std::string AFTER = "after the room";

// As probe's "lines": line k is "line k " and k % 97 x's; line LONG_AT
// has long_x of them instead when that is not 0.
constexpr int LONG_AT = 100;

std::string
probe_line(int k, std::size_t long_x)
{
	std::size_t x = k == LONG_AT && long_x > 0 ? long_x : static_cast<std::size_t>(k % 97);
	return "line " + std::to_string(k) + " " + std::string(x, 'x') + "\n";
}

std::string
probe_lines(int from, int to, std::size_t long_x)
{
	std::string s;
	for (int k = from; k < to; k++)
		s += probe_line(k, long_x);
	return s;
}

// What the relay writes for text: with -d each line gets a stamp's length
// in front.
std::size_t
written_size(const std::string &text, bool stamped)
{
	std::size_t lines = 0;
	for (char c : text)
		lines += c == '\n';
	return text.size() + (stamped ? lines * STAMP_LEN : 0);
}

// Writes text into the pipe, in pieces that one read of the relay takes
// whole, and lets the relay read each until the pipe is empty.
bool
relay_through(kestul_state *s, int wr, const std::string &text)
{
	constexpr std::size_t PIECE = RELAY_READ_SIZE - LBUF_SIZE;
	for (std::size_t done = 0; done < text.size();) {
		ssize_t n = write(wr, text.data() + done, std::min(PIECE, text.size() - done));
		if (n <= 0)
			return false;
		done += static_cast<std::size_t>(n);
		for (int left = 1; left > 0;) {
			if (!listen_child_bulk(s) || ioctl(s->pipe_rd, FIONREAD, &left) == -1)
				return false;
		}
	}
	return true;
}

// "" when text is probe's lines, each whole, in order, with a stamp in
// front with -d, then AFTER; else the first line that is not.
std::string
whole_lines_then_after(const std::string &text, bool stamped, std::size_t long_x)
{
	std::size_t at = 0, stamp = stamped ? STAMP_LEN : 0;
	int last = -1;
	while (at < text.size()) {
		std::size_t nl = text.find('\n', at);
		if (nl == std::string::npos)
			return "no newline: " + text.substr(at);
		std::string line = text.substr(at, nl - at);
		at = nl + 1;
		if (line.size() < stamp || (stamped && (line[10] != 'T' || line[stamp - 1] != ' ')))
			return "no stamp: " + line;
		std::string body = line.substr(stamp);
		if (body == AFTER)
			return at == text.size() ? "" : "lines after it: " + text.substr(at, 200);
		int k = -1;
		if (std::sscanf(body.c_str(), "line %d ", &k) != 1 || k <= last ||
		    body + "\n" != probe_line(k, long_x))
			return "cut: " + (line.size() > 200 ? line.substr(0, 100) + " ... " +
			    line.substr(line.size() - 100) : line);
		last = k;
	}
	return "no last line";
}

struct tail_case {
	const char *name;
	bool stamped;
	int first;        // lines read before the rest
	int lines;        // in all, before the room is made
	std::size_t long_x; // x's of line LONG_AT, 0 for its usual
};

TEST(FileTail, TheLineAFullDiskCutsIsWholeWhereverTheCutFalls)
{
	// The cuts swept: around where a batch after the first has filled
	// one -d buffer (every byte, so that each position in a line and each
	// line around there is met), and a few elsewhere.
	const tail_case cases[] = {
	    {"one line first", false, 1, 1000, 0},
	    {"one line first, -d", true, 1, 1000, 0},
	    {"no line first, -d", true, 0, 1000, 0},
	    {"seven lines first, -d", true, 7, 1000, 0},
	    {"a line of 10000 bytes", false, 1, 1000, 10000},
	    {"a line of 10000 bytes, -d", true, 1, 1000, 10000},
	    {"a line of 30000 bytes", false, 1, 1000, 30000},
	    {"a line of 30000 bytes, -d", true, 1, 1000, 30000},
	};
	rlimit was;
	ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &was), 0);
	if (was.rlim_max != RLIM_INFINITY)
		GTEST_SKIP() << "needs RLIMIT_FSIZE that can be raised to unlimited";
	for (const tail_case &c : cases) {
		SCOPED_TRACE(c.name);
		kt::TempDir dir;
		const std::string path = dir / "out";
		kt::ChildResult r = kt::run_in_child([&]() -> std::string {
			signal(SIGXFSZ, SIG_IGN);
			const std::string first = probe_lines(0, c.first, c.long_x);
			const std::string rest = probe_lines(c.first, c.lines, c.long_x);
			std::size_t boundary = written_size(first, c.stamped) + STAMPED_SIZE;
			std::vector<std::size_t> cuts = {0, 1, 40, 41, 1000, boundary + 4096};
			for (std::size_t cut = boundary - 150; cut < boundary + 150; cut++)
				cuts.push_back(cut);
			// And across the long line, which one write carries whole.
			std::size_t long_at = written_size(probe_lines(0, LONG_AT, 0), c.stamped);
			std::size_t long_end = long_at + written_size(probe_line(LONG_AT, c.long_x), c.stamped);
			for (std::size_t cut = long_at; c.long_x > 0 && cut < long_end; cut += 127)
				cuts.push_back(cut);
			for (std::size_t cut : cuts) {
				kestul_state s;
				kestul_state_init(&s);
				s.mode = MODE_SUPERVISING;
				s.timestamps = c.stamped;
				s.output_file = path.c_str();
				s.output_fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC,
				    0600);
				int fds[2];
				if (s.output_fd == -1 || pipe(fds) == -1)
					return "no file or pipe";
				s.pipe_rd = fds[0];
				rlimit full = {cut, RLIM_INFINITY}, room = {RLIM_INFINITY, RLIM_INFINITY};
				bool ran = setrlimit(RLIMIT_FSIZE, &full) == 0 && relay_through(&s, fds[1], first) &&
				    relay_through(&s, fds[1], rest);
				if (setrlimit(RLIMIT_FSIZE, &room) == -1 || !ran ||
				    !relay_through(&s, fds[1], AFTER + "\n"))
					return "the relay did not run";
				close(fds[0]);
				close(fds[1]);
				close(s.output_fd);
				std::string got = kt::read_file(path);
				std::string why = got.size() < written_size(first + rest, c.stamped)
				    ? whole_lines_then_after(got, c.stamped, c.long_x) : "the disk never filled";
				if (!why.empty())
					return "disk full at byte " + std::to_string(cut) + ": " + why;
			}
			return "";
		}, {.timeout = 120});
		ASSERT_TRUE(r.ok()) << r.err.substr(0, 400);
		EXPECT_EQ(r.report, "");
	}
}

} // namespace
