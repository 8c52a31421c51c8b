// The output relay: how the child's stream is cut into chunks, and which
// sinks receive them.  Each case runs in a forked child, since it changes
// process state (syslog, umask, signal handlers, standard output); syslog
// is captured for real, one datagram per line, on a socket of the test's
// own bound over /dev/log in a private mount namespace.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/state.h"
#include "lifecycle/startup.h"
#include "relay/listen_child.h"
#include "relay/output.h"
#include "relay/streams.h"
#include "relay/warnings.h"
#include "support/child.h"
#include "support/devlog.h"
#include "support/e2e.h"

namespace {

#define SKIP_WITHOUT_DEVLOG()                                              \
	do {                                                               \
		std::string why_ = kt::devlog_unavailable();               \
		if (!why_.empty())                                         \
			GTEST_SKIP() << why_;                              \
	} while (0)

// Text whose every offset is recognisable, so a lost, doubled or swapped
// piece shows.
std::string
pattern(std::size_t n, std::size_t seed = 0)
{
	std::string s(n, '\0');
	for (std::size_t i = 0; i < n; i++)
		s[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
	return s;
}

void
write_all(int fd, const std::string &data)
{
	for (std::size_t done = 0; done < data.size();) {
		ssize_t n = write(fd, data.data() + done, data.size() - done);
		if (n == -1 && errno == EINTR)
			continue;
		if (n <= 0)
			_exit(120);
		done += static_cast<std::size_t>(n);
	}
}

void
deliver(kestul_state *s, const std::string &chunk)
{
	do_output(reinterpret_cast<const unsigned char *>(chunk.data()), chunk.size(), s);
}

std::string
held(const kestul_state &s)
{
	return std::string(reinterpret_cast<const char *>(s.lbuf), s.pos);
}

// A state as start-up leaves it in the supervising mode.
void
supervisor_state(kestul_state *s, bool with_syslog)
{
	kestul_state_init(s);
	s->mode = MODE_SUPERVISING;
	s->syslog_enabled = with_syslog;
	if (with_syslog)
		open_syslog(s);
}

// The relay as the supervisor sets it up for a child that logs to syslog:
// pipe_rd is the read end of a fresh pipe; returns the child's end.
int
relay_from_pipe(kestul_state *s)
{
	int fds[2];
	supervisor_state(s, true);
	if (pipe(fds) == -1)
		_exit(121);
	s->pipe_rd = fds[0];
	return fds[1];
}

// One listen_child call, as '1' (read again) or '0'.
char
listen_once(kestul_state *s)
{
	return listen_child(s) ? '1' : '0';
}

std::vector<std::string>
messages_of(const std::vector<kt::SyslogMessage> &all)
{
	std::vector<std::string> v;
	for (const auto &m : all)
		v.push_back(m.message);
	return v;
}

// The syslog messages that chunks make: one for each line, without its
// newline, and one for a piece that ends without one.
std::vector<std::string>
lines_of(const std::vector<std::string> &chunks)
{
	std::vector<std::string> lines;
	for (const std::string &c : chunks) {
		std::size_t at = 0;
		for (std::size_t nl; (nl = c.find('\n', at)) != std::string::npos; at = nl + 1)
			lines.push_back(c.substr(at, nl - at));
		if (at < c.size())
			lines.push_back(c.substr(at));
	}
	return lines;
}

std::vector<std::size_t>
sizes_of(const std::vector<std::string> &v)
{
	std::vector<std::size_t> sizes;
	for (const auto &s : v)
		sizes.push_back(s.size());
	return sizes;
}

volatile sig_atomic_t alarms;

void
count_alarm(int)
{
	alarms = alarms + 1;
}

// SIGALRM every period_us from now on, with a handler that does not ask
// for restarting: a blocked read or write returns early.
void
interrupt_every(long period_us)
{
	struct sigaction sa = {};
	sa.sa_handler = count_alarm;
	sigemptyset(&sa.sa_mask);
	sa.sa_flags = 0;
	sigaction(SIGALRM, &sa, nullptr);
	alarms = 0;
	struct itimerval it = {{0, period_us}, {0, period_us}};
	setitimer(ITIMER_REAL, &it, nullptr);
}

void
stop_interrupting()
{
	struct itimerval none = {};
	setitimer(ITIMER_REAL, &none, nullptr);
}

// Each write is followed by one listen_child call; with end_of_pipe the
// write end is closed after them and one more call follows.
struct chunk_case {
	const char *name;
	std::vector<std::string> writes;
	bool end_of_pipe;
	std::string returns; // '1' or '0' for each call
	std::vector<std::string> chunks;
	std::string held;
};

TEST(ListenChild, CutsThePipeIntoChunks)
{
	SKIP_WITHOUT_DEVLOG();
	const std::string p5000 = pattern(5000);
	const std::string p4095 = pattern(4095);
	const std::string p4094 = pattern(4094);
	const chunk_case cases[] = {
	    {"two lines and a part in one write", {"one\ntwo\nthr"}, false, "1",
	        {"one\ntwo\n"}, "thr"},
	    {"a line longer than the buffer", {p5000 + "\n", ""}, false, "11",
	        {p5000.substr(0, 4095), p5000.substr(4095) + "\n"}, ""},
	    {"a full buffer without a newline", {p4095}, false, "1", {p4095}, ""},
	    {"a full buffer ending in a newline", {p4094 + "\n"}, false, "1",
	        {p4094 + "\n"}, ""},
	    {"only the free space is read", {"abc", p4095, ""}, true, "1110",
	        {"abc" + p4095.substr(0, 4092), p4095.substr(4092)}, ""},
	    {"a partial line at the end of the pipe", {"abc"}, true, "10", {"abc"}, ""},
	    {"nothing held at the end of the pipe", {}, true, "0", {}, ""},
	};
	for (const chunk_case &c : cases) {
		SCOPED_TRACE(c.name);
		kt::DevLog devlog;
		kt::ChildResult r = kt::run_in_child([&] {
			kestul_state s;
			int child_end = relay_from_pipe(&s);
			std::string returns;
			for (const std::string &w : c.writes) {
				write_all(child_end, w);
				returns += listen_once(&s);
			}
			if (c.end_of_pipe) {
				close(child_end);
				returns += listen_once(&s);
			}
			return returns + "\n" + held(s);
		}, {.devlog = &devlog});
		ASSERT_TRUE(r.ok()) << r.err;
		EXPECT_EQ(r.report, c.returns + "\n" + c.held);
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(r.out, "");
		std::vector<kt::SyslogMessage> got = devlog.receive_messages();
		// Sizes first: a chunk of 4095 letters is no help in a failure message.
		EXPECT_EQ(sizes_of(messages_of(got)), sizes_of(lines_of(c.chunks)));
		EXPECT_TRUE(messages_of(got) == lines_of(c.chunks)) << "chunk contents differ";
		for (const auto &m : got) {
			EXPECT_EQ(m.priority, LOG_NOTICE);
			EXPECT_EQ(m.facility, LOG_DAEMON);
			EXPECT_EQ(m.tag, "kestul");
			EXPECT_EQ(m.pid, r.pid);
		}
	}
}

// Bytes are held, then a read fails: nothing is delivered and the record
// is left as it was; the held bytes lead the next chunk.
struct failed_read_case {
	const char *name;
	bool interrupt; // a signal interrupts a blocked read; else the read fails
	char returns;
	const char *err_suffix;
};

TEST(ListenChild, AFailedReadKeepsWhatIsHeld)
{
	SKIP_WITHOUT_DEVLOG();
	const failed_read_case cases[] = {
	    {"read interrupted by a signal", true, '1', ""},
	    {"read error", false, '0', ": read: Bad file descriptor\n"},
	};
	for (const failed_read_case &c : cases) {
		SCOPED_TRACE(c.name);
		kt::DevLog devlog;
		kt::ChildResult r = kt::run_in_child([&] {
			kestul_state s;
			int child_end = relay_from_pipe(&s);
			int pipe_rd = s.pipe_rd;
			write_all(child_end, "par");
			std::string report(1, listen_once(&s));

			// The pipe is empty: the read blocks until the signal comes.
			if (c.interrupt)
				interrupt_every(20000);
			else
				s.pipe_rd = child_end; // a write end cannot be read
			kestul_state before;
			std::memcpy(&before, &s, sizeof(s));
			report += listen_once(&s);
			bool same = std::memcmp(&before, &s, sizeof(s)) == 0;
			stop_interrupting();
			s.pipe_rd = pipe_rd;
			report += same ? " same" : " changed";
			report += c.interrupt && alarms == 0 ? " not-interrupted" : "";

			write_all(child_end, "tial\n");
			report += listen_once(&s);
			return report;
		}, {.devlog = &devlog});
		ASSERT_TRUE(r.ok()) << r.err;
		EXPECT_EQ(r.report, std::string("1") + c.returns + " same1");
		EXPECT_EQ(messages_of(devlog.receive_messages()),
		    std::vector<std::string>{"partial"});
		if (*c.err_suffix == '\0') {
			EXPECT_EQ(r.err, "");
		} else {
			EXPECT_TRUE(r.err.ends_with(c.err_suffix)) << r.err;
			EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
		}
	}
}

// Two chunks, one of them with a zero byte, offered to the sinks.
struct sink_case {
	const char *name;
	bool syslog;
	bool file;
	int noclose;
	std::vector<std::string> messages;
	std::string file_data;
	std::string out;
};

TEST(DoOutput, SendsEachChunkToTheSinksInUse)
{
	SKIP_WITHOUT_DEVLOG();
	const std::string zero("a\0b\n", 4);
	const std::string both = "one\n" + zero;
	// A syslog message is a C string: it ends at the zero byte.
	const std::vector<std::string> logged = {"one", "a"};
	const sink_case cases[] = {
	    {"syslog and the file", true, true, 1, logged, both, ""},
	    {"syslog alone", true, false, 1, logged, "", ""},
	    {"the file alone", false, true, 1, {}, both, ""},
	    {"standard output when neither", false, false, 1, {}, "", both},
	    {"nowhere when neither and the descriptors were closed", false, false, 0,
	        {}, "", ""},
	};
	for (const sink_case &c : cases) {
		SCOPED_TRACE(c.name);
		kt::TempDir dir;
		const std::string path = dir / "out.log";
		kt::DevLog devlog;
		kt::ChildResult r = kt::run_in_child([&] {
			kestul_state s;
			supervisor_state(&s, c.syslog);
			s.noclose = c.noclose;
			if (c.file) {
				s.output_file = path.c_str();
				open_output_file(&s);
			}
			deliver(&s, "one\n");
			deliver(&s, zero);
			return std::string();
		}, {.devlog = &devlog});
		ASSERT_TRUE(r.ok()) << r.err;
		EXPECT_EQ(messages_of(devlog.receive_messages()), c.messages);
		EXPECT_EQ(kt::read_file(path), c.file_data);
		EXPECT_EQ(r.out, c.out);
		EXPECT_EQ(r.err, "");
	}
}

// Syslog consumers take a message for a record: a chunk of several lines
// must not arrive as one.
TEST(DoOutput, SyslogGetsOneMessagePerLine)
{
	SKIP_WITHOUT_DEVLOG();
	const std::string p4095 = pattern(4095);
	const struct {
		const char *name;
		std::string chunk;
		std::vector<std::string> messages;
	} cases[] = {
	    {"three lines", "one\ntwo\nthree\n", {"one", "two", "three"}},
	    {"empty lines are lines", "\n\nx\n", {"", "", "x"}},
	    {"a piece without a newline", "one\ntw", {"one", "tw"}},
	    {"a zero byte ends that line's message", std::string("a\0b\nc\0\nd\n", 9),
	        {"a", "c", "d"}},
	    {"a piece of a long line is one message", p4095, {p4095}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		kt::DevLog devlog;
		kt::TempDir dir;
		const std::string path = dir / "out.log";
		kt::ChildResult r = kt::run_in_child([&] {
			kestul_state s;
			supervisor_state(&s, true);
			s.output_file = path.c_str();
			open_output_file(&s);
			deliver(&s, c.chunk);
			return std::string();
		}, {.devlog = &devlog});
		ASSERT_TRUE(r.ok()) << r.err;
		std::vector<kt::SyslogMessage> got = devlog.receive_messages();
		EXPECT_EQ(sizes_of(messages_of(got)), sizes_of(c.messages));
		EXPECT_TRUE(messages_of(got) == c.messages) << "message contents differ";
		for (const auto &m : got)
			EXPECT_EQ(m.pid, r.pid);
		// The file still gets every byte.
		EXPECT_TRUE(kt::read_file(path) == c.chunk);
	}
}

TEST(DoOutput, AFailingWriteIsWarnedOncePerChunk)
{
	kt::TempDir dir;
	kt::ChildResult r = kt::run_in_child([&] {
		kestul_state s;
		supervisor_state(&s, false);
		kt::write_file(dir / "out.log", "");
		s.output_fd = open((dir / "out.log").c_str(), O_RDONLY);
		deliver(&s, "one\n");
		deliver(&s, "two\n");
		return std::string();
	});
	ASSERT_TRUE(r.ok()) << r.err;
	const std::string line = std::string(program_invocation_short_name) +
	    ": write: Bad file descriptor\n";
	EXPECT_EQ(r.err, line + line);
	// The file is still in use: standard output does not take over.
	EXPECT_EQ(r.out, "");
}

// The output file is a pipe or a stream socket that a slow reader drains,
// and a signal keeps interrupting the writer: a pipe write of at most
// PIPE_BUF bytes fails with EINTR, a socket write returns a short count.
// do_output must carry on until the whole chunk has gone, in order.
enum class channel { pipe, socket };

struct short_write_case {
	const char *name;
	channel kind;
	const char *cut; // what a single write showed under these conditions
};

TEST(DoOutput, AnInterruptedOrShortWriteIsContinued)
{
	const short_write_case cases[] = {
	    {"pipe of one page", channel::pipe, "eintr"},
	    {"stream socket with a small send buffer", channel::socket, "short"},
	};
	constexpr std::size_t CHUNKS = 32;
	const std::string payload = pattern(CHUNKS * (LBUF_SIZE - 1), 3);
	for (const short_write_case &c : cases) {
		SCOPED_TRACE(c.name);
		kt::TempDir dir;
		const std::string received = dir / "received";
		kt::ChildResult r = kt::run_in_child([&] {
			int fds[2];
			if (c.kind == channel::pipe) {
				if (pipe(fds) == -1 || fcntl(fds[1], F_SETPIPE_SZ, 4096) == -1)
					_exit(121);
			} else {
				int one = 1;
				if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == -1 ||
				    setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &one, sizeof(one)) == -1)
					_exit(121);
			}
			pid_t reader = fork();
			if (reader == 0) {
				close(fds[1]);
				int out = open(received.c_str(), O_CREAT | O_WRONLY, 0600);
				char buf[100];
				ssize_t n;
				while ((n = read(fds[0], buf, sizeof(buf))) > 0) {
					write_all(out, std::string(buf, static_cast<std::size_t>(n)));
					usleep(200);
				}
				_exit(0);
			}
			close(fds[0]);
			interrupt_every(1000);

			// First show that single writes are cut under these conditions.
			std::string cut = "none", control;
			const std::string block(LBUF_SIZE, 'c');
			for (int i = 0; i < 2000 && cut == "none"; i++) {
				ssize_t n = write(fds[1], block.data(), block.size());
				if (n == -1 && errno == EINTR && c.kind == channel::pipe)
					cut = "eintr";
				if (n > 0 && static_cast<std::size_t>(n) < block.size())
					cut = "short";
				if (n > 0)
					control += block.substr(0, static_cast<std::size_t>(n));
			}

			kestul_state s;
			supervisor_state(&s, false);
			s.output_fd = fds[1];
			alarms = 0;
			for (std::size_t i = 0; i < CHUNKS; i++)
				deliver(&s, payload.substr(i * (LBUF_SIZE - 1), LBUF_SIZE - 1));
			int interrupted = alarms;
			stop_interrupting();
			close(fds[1]);
			while (waitpid(reader, nullptr, 0) == -1 && errno == EINTR)
				;
			return cut + " " + std::to_string(control.size()) +
			    (interrupted > 0 ? " interrupted" : " never-interrupted");
		}, {.timeout = 120});
		ASSERT_TRUE(r.ok()) << r.err;
		std::size_t control_size = std::stoul(r.report.substr(r.report.find(' ') + 1));
		EXPECT_EQ(r.report, std::string(c.cut) + " " + std::to_string(control_size) +
		    " interrupted");
		std::string got = kt::read_file(received);
		EXPECT_EQ(got.size(), control_size + payload.size());
		EXPECT_TRUE(got == std::string(control_size, 'c') + payload) << "bytes lost or out of order";
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(r.out, "");
	}
}

// The output file is moved away, then reopened: a new file of the same
// name takes the later chunks, created with the mode less the umask.
struct reopen_case {
	mode_t umask;
	mode_t mode;
	mode_t created;
};

TEST(ReopenOutputFile, CreatesANewFileAfterAMove)
{
	const reopen_case cases[] = {
	    {0, 0600, 0600},
	    {0, 0644, 0644},
	    {0, 0000, 0000},
	    {0027, 0666, 0640},
	    {0077, 0644, 0600},
	};
	for (const reopen_case &c : cases) {
		SCOPED_TRACE(testing::Message() << std::oct << "umask " << c.umask << " mode " << c.mode);
		kt::TempDir dir;
		const std::string path = dir / "out.log";
		kt::ChildResult r = kt::run_in_child([&] {
			umask(c.umask);
			kestul_state s;
			supervisor_state(&s, false);
			s.output_file = path.c_str();
			s.output_file_mode = c.mode;
			s.reopen_on_sighup = true;
			open_output_file(&s);
			int old_fd = s.output_fd;
			deliver(&s, "before\n");
			if (rename(path.c_str(), (path + ".1").c_str()) == -1)
				_exit(121);
			relay_reopen_output(&s);
			deliver(&s, "after\n");
			std::string report;
			if (s.output_fd == old_fd)
				report += " reused-descriptor";
			if (fcntl(old_fd, F_GETFD) != -1)
				report += " old-still-open";
			if (!(fcntl(s.output_fd, F_GETFD) & FD_CLOEXEC))
				report += " no-cloexec";
			if (!(fcntl(s.output_fd, F_GETFL) & O_APPEND))
				report += " no-append";
			return report;
		});
		ASSERT_TRUE(r.ok()) << r.err;
		EXPECT_EQ(r.report, "");
		struct stat st;
		ASSERT_EQ(stat(path.c_str(), &st), 0);
		EXPECT_EQ(st.st_mode & 07777, c.created) << std::oct << (st.st_mode & 07777);
		// Readable for the test whatever the mode, also when not root.
		chmod(path.c_str(), 0600);
		chmod((path + ".1").c_str(), 0600);
		EXPECT_EQ(kt::read_file(path + ".1"), "before\n");
		EXPECT_EQ(kt::read_file(path), "after\n");
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err, "");
	}
}

TEST(ReopenOutputFile, WhenTheFileCannotBeCreatedStandardOutputTakesOver)
{
	kt::TempDir dir;
	const std::string sub = dir / "logs";
	ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
	const std::string path = sub + "/out.log";
	kt::ChildResult r = kt::run_in_child([&] {
		kestul_state s;
		supervisor_state(&s, false);
		s.output_file = path.c_str();
		s.reopen_on_sighup = true;
		open_output_file(&s);
		int old_fd = s.output_fd;
		deliver(&s, "before\n");
		// The directory goes away with the file in it.
		if (rename(sub.c_str(), (dir / "gone").c_str()) == -1)
			_exit(121);
		relay_reopen_output(&s);
		deliver(&s, "after\n");
		return "output_fd=" + std::to_string(s.output_fd) +
		    (fcntl(old_fd, F_GETFD) == -1 ? " old-closed" : " old-still-open");
	});
	ASSERT_TRUE(r.ok()) << r.err;
	EXPECT_EQ(r.report, "output_fd=-1 old-closed");
	EXPECT_EQ(kt::read_file(dir / "gone/out.log"), "before\n");
	EXPECT_FALSE(kt::file_exists(path));
	EXPECT_EQ(r.out, "after\n");
	// Said, not silent: the file receives nothing from now on.
	EXPECT_EQ(r.err, std::string(program_invocation_short_name) + ": reopen " + path +
	    ": No such file or directory\n");
}

// With -E a sink's warning waits in a small fixed room until the dispatcher
// writes it as a line of its own.  Warnings that find that room full are
// on standard error all the same, and the file is told how many lines it
// lost instead of the room overflowing.
TEST(SinkWarnings, ThoseThatFindNoRoomAreToldAsLostLines)
{
	kt::TempDir dir;
	const std::string padding(40, 'x');
	constexpr int noted = 40;
	// "warning: note NN " and the padding, and the null that ends it.
	const std::size_t each = 9 + 8 + padding.size() + 1;
	const int kept = static_cast<int>(EVENT_RESERVE_SIZE / each);
	ASSERT_LT(kept, noted);
	kt::ChildResult r = kt::run_in_child([&] {
		kestul_state s;
		supervisor_state(&s, false);
		s.report.log_events = true;
		s.output_fd = open((dir / "out.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
		for (int i = 0; i < noted; i++)
			note_warnx(&s, "note %02d %s", i, padding.c_str());
		relay_post_warnings(&s);
		return std::string();
	});
	ASSERT_TRUE(r.ok()) << r.err;
	// Every warning, and the count's own.
	EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), noted + 1) << r.err;
	std::vector<std::string> lines;
	std::string got = kt::read_file(dir / "out.log");
	for (std::size_t at = 0, nl; (nl = got.find('\n', at)) != std::string::npos; at = nl + 1)
		lines.push_back(got.substr(got.find("]: ", at) + 3, nl - got.find("]: ", at) - 3));
	std::vector<std::string> expected;
	for (int i = 0; i < kept; i++) {
		char text[32];
		std::snprintf(text, sizeof(text), "note %02d ", i);
		expected.push_back("warning: " + std::string(text) + padding);
	}
	// The count is told as soon as the sinks take lines again: after the
	// first.
	expected.insert(expected.begin() + 1, "warning: " + std::to_string(noted - kept) +
	    " supervisor lines dropped behind a full output");
	EXPECT_EQ(lines, expected) << got;
}

} // namespace
