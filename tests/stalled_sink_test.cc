// A sink that stops taking output: a standard output whose reader stops
// reading, a syslog daemon that stops reading its socket.  The child is
// slowed, the supervisor stays in control: SIGTERM, -k and SIGHUP are
// served meanwhile, every line arrives once and in order when the reader
// resumes, and a reader that never resumes holds a stopping supervisor for
// a bounded time only.  End to end; the syslog socket is the test's own,
// bound over /dev/log in a private mount namespace.
#include <fcntl.h>
#include <stdlib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/devlog.h"
#include "support/e2e.h"
#include "support/reaper.h"

namespace {

enum class Sink { standard_output, syslog };

const char *
name_of(Sink s)
{
	return s == Sink::syslog ? "syslog" : "standard output";
}

double
seconds_now()
{
	using namespace std::chrono;
	return duration<double>(steady_clock::now().time_since_epoch()).count();
}


// The lines probe's "lines N" writes, parsed back: the numbers, in the order
// they came; a line of another form is -1.
std::vector<int>
line_numbers(const std::vector<std::string> &lines)
{
	std::vector<int> v;
	for (const std::string &l : lines) {
		int k = -1;
		std::size_t sp = l.find(' ', 5);
		if (l.rfind("line ", 0) == 0 && sp != std::string::npos) {
			k = std::atoi(l.c_str() + 5);
			if (l.size() - sp - 1 != static_cast<std::size_t>(k % 97) ||
			    l.find_first_not_of('x', sp + 1) != std::string::npos)
				k = -1;
		}
		v.push_back(k);
	}
	return v;
}

// "" when numbers are 0, 1, 2 ... each once, in order; else what is wrong.
std::string
in_order_from_zero(const std::vector<int> &numbers)
{
	for (std::size_t i = 0; i < numbers.size(); i++)
		if (numbers[i] != static_cast<int>(i))
			return "at " + std::to_string(i) + " came " + std::to_string(numbers[i]);
	return "";
}

std::vector<std::string>
split_lines(const std::string &text)
{
	std::vector<std::string> v;
	std::size_t at = 0;
	for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
		v.push_back(text.substr(at, nl - at));
	return v;
}

// kestul started with its output going to a sink the test does not read
// until resume().
class StalledSink {
public:
	explicit StalledSink(Sink kind) : kind_(kind) {}
	~StalledSink()
	{
		stop_reading_ = true;
		if (reader_.joinable())
			reader_.join();
		reaper_.kill_all();
		if (fd_ >= 0)
			close(fd_);
	}

	std::string operator/(const std::string &name) const { return dir_ / name; }

	void start(const std::vector<std::string> &options, const std::vector<std::string> &actions)
	{
		kt::SpawnOptions opts;
		opts.cwd = dir_.path();
		opts.stderr_path = dir_ / "stderr";
		std::vector<std::string> argv;
		int out_end = -1;
		if (kind_ == Sink::syslog) {
			fd_ = kt::bind_datagram_socket(dir_ / "log");
			ASSERT_GE(fd_, 0) << std::strerror(errno);
			argv = {kt::test_program("devlog_ns"), dir_ / "log", "--"};
			opts.stdout_path = dir_ / "stdout";
		} else {
			int fds[2];
			ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
			fd_ = fds[0];
			out_end = fds[1];
			opts.stdout_path = "/proc/self/fd/" + std::to_string(out_end);
		}
		argv.push_back(kt::kestul_binary());
		argv.insert(argv.end(), {"-P", dir_ / "sup.pid", "-p", dir_ / "child.pid"});
		if (kind_ == Sink::syslog)
			argv.push_back("-S");
		argv.insert(argv.end(), options.begin(), options.end());
		argv.insert(argv.end(), {"--", kt::test_program("probe")});
		argv.insert(argv.end(), actions.begin(), actions.end());
		pid_t invoker = reaper_.spawn(argv, opts);
		if (out_end >= 0)
			close(out_end);
		ASSERT_GT(invoker, 0);
		auto status = reaper_.status_of(invoker, 30);
		ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << stderr_text();
		ASSERT_TRUE(kt::wait_until([&] {
			return (supervisor_ = kt::read_pid_file(dir_ / "sup.pid")) > 0 &&
			       (child_ = kt::read_pid_file(dir_ / "child.pid")) > 0;
		})) << stderr_text();
	}

	// Waits until the child is held: it has written more than the pipes
	// and the relay hold, and writes no more.
	void wait_stalled()
	{
		// The child's pipe holds 1 MiB; "lines 60000" writes 3.2 MB.
		kt::wait_until([] { return false; }, 1.0);
		ASSERT_TRUE(kt::process_alive(child_)) << "the child did not wait for the sink";
	}

	void resume()
	{
		reader_ = std::thread([this] {
			char buf[65536];
			for (;;) {
				struct pollfd p = {fd_, POLLIN, 0};
				int r = poll(&p, 1, 100);
				if (r == 0) {
					if (stop_reading_)
						return;
					continue;
				}
				ssize_t n = read(fd_, buf, sizeof(buf));
				if (n <= 0) {
					if (kind_ == Sink::standard_output)
						return;
					continue;
				}
				std::lock_guard<std::mutex> lock(mutex_);
				if (kind_ == Sink::syslog) {
					auto m = kt::parse_syslog(std::string(buf, static_cast<std::size_t>(n)));
					received_.push_back(m ? m->message : "unparsed");
				} else {
					stream_.append(buf, static_cast<std::size_t>(n));
				}
			}
		});
	}

	// What reached the sink, as lines.
	std::vector<std::string> received()
	{
		std::lock_guard<std::mutex> lock(mutex_);
		return kind_ == Sink::syslog ? received_ : split_lines(stream_);
	}

	std::optional<int> supervisor_status(double timeout) { return reaper_.status_of(supervisor_, timeout); }
	pid_t supervisor() const { return supervisor_; }
	pid_t child() const { return child_; }
	std::string stderr_text() const { return kt::read_file(dir_ / "stderr"); }
	bool pidfiles_gone() const
	{
		return !kt::file_exists(dir_ / "sup.pid") && !kt::file_exists(dir_ / "child.pid");
	}

	// Waits until the child has gone (or timeout); the seconds it took.
	double wait_child_gone(double from, double timeout = 20)
	{
		kt::wait_until([&] { return !kt::process_alive(child_); }, timeout);
		return seconds_now() - from;
	}

private:
	Sink kind_;
	kt::TempDir dir_;
	kt::Reaper reaper_;
	int fd_ = -1;
	pid_t supervisor_ = 0, child_ = 0;
	std::thread reader_;
	std::atomic<bool> stop_reading_{false};
	std::mutex mutex_;
	std::vector<std::string> received_;
	std::string stream_;
};


constexpr Sink SINKS[] = {Sink::standard_output, Sink::syslog};

// SIGTERM reaches the child while its output is held; once the reader
// resumes, what the child wrote arrives, each line once and in order, and
// the supervisor ends as usual.
TEST(StalledSink, SigtermIsForwardedAndEveryLineArrivesWhenTheReaderResumes)
{
	for (Sink kind : SINKS) {
		SCOPED_TRACE(name_of(kind));
		if (kind == Sink::syslog && !kt::devlog_needs().empty())
			GTEST_SKIP() << kt::devlog_needs();
		StalledSink s(kind);
		ASSERT_NO_FATAL_FAILURE(s.start({}, {"lines", "60000"}));
		ASSERT_NO_FATAL_FAILURE(s.wait_stalled());
		double sent = seconds_now();
		ASSERT_EQ(kill(s.supervisor(), SIGTERM), 0);
		double took = s.wait_child_gone(sent);
		EXPECT_FALSE(kt::process_alive(s.child())) << "SIGTERM not forwarded while the sink is full";
		std::printf("%s full: SIGTERM reached the child in %.0f ms\n", name_of(kind), took * 1000);
		s.resume();
		auto end = s.supervisor_status(30);
		ASSERT_TRUE(end && WIFEXITED(*end) && WEXITSTATUS(*end) == 1) << s.stderr_text();
		kt::wait_until([] { return false; }, 0.3);
		std::vector<int> numbers = line_numbers(s.received());
		EXPECT_GT(numbers.size(), 1000u);
		EXPECT_LT(numbers.size(), 60000u) << "the child was not held";
		EXPECT_EQ(in_order_from_zero(numbers), "");
		EXPECT_EQ(s.stderr_text(), "");
		EXPECT_TRUE(s.pidfiles_gone());
	}
}

// A child that ignores SIGTERM while its output is held is killed by -k on
// time; a reader that never resumes holds the stopping supervisor for the
// bounded wait only, which ends with one warning naming the sink.
TEST(StalledSink, KillAfterFiresAndAReaderThatNeverResumesIsGivenUp)
{
	for (Sink kind : SINKS) {
		SCOPED_TRACE(name_of(kind));
		if (kind == Sink::syslog && !kt::devlog_needs().empty())
			GTEST_SKIP() << kt::devlog_needs();
		StalledSink s(kind);
		ASSERT_NO_FATAL_FAILURE(s.start({"-k", "1"}, {"trap-term", s / "term", "lines", "60000"}));
		ASSERT_NO_FATAL_FAILURE(s.wait_stalled());
		double sent = seconds_now();
		ASSERT_EQ(kill(s.supervisor(), SIGTERM), 0);
		double took = s.wait_child_gone(sent);
		EXPECT_FALSE(kt::process_alive(s.child())) << "-k did not fire while the sink is full";
		EXPECT_GE(took, 0.9);
		EXPECT_EQ(kt::read_file(s / "term"), "TERM\n");
		std::printf("%s full: -k 1 killed the child after %.2f s\n", name_of(kind), took);

		auto end = s.supervisor_status(30);
		double ended = seconds_now() - sent;
		ASSERT_TRUE(end && WIFEXITED(*end) && WEXITSTATUS(*end) == 1) << s.stderr_text();
		EXPECT_GE(ended, 4.5) << "the full sink was not waited for";
		std::printf("%s never read: the supervisor ended %.2f s after SIGTERM\n", name_of(kind), ended);
		std::string err = s.stderr_text();
		std::string want = std::string("kestul: ") + name_of(kind) + ": ";
		EXPECT_TRUE(err.starts_with(want) && err.ends_with(" bytes of output dropped: not taken in time\n") &&
		            std::count(err.begin(), err.end(), '\n') == 1)
		    << err;
		EXPECT_TRUE(s.pidfiles_gone());
	}
}

// SIGHUP reopens the output file while syslog holds the output back; when
// syslog reads again, the old file and the new one hold every line between
// them, and syslog has every line, each once and in order.
TEST(StalledSink, SighupReopensTheFileWhileSyslogIsFull)
{
	if (!kt::devlog_needs().empty())
		GTEST_SKIP() << kt::devlog_needs();
	StalledSink s(Sink::syslog);
	ASSERT_NO_FATAL_FAILURE(s.start({"-H", "-o", s / "out"}, {"lines", "60000"}));
	ASSERT_NO_FATAL_FAILURE(s.wait_stalled());
	ASSERT_EQ(rename((s / "out").c_str(), (s / "out.1").c_str()), 0);
	ASSERT_EQ(kill(s.supervisor(), SIGHUP), 0);
	EXPECT_TRUE(kt::wait_until([&] { return kt::file_exists(s / "out"); }))
	    << "SIGHUP not served while syslog is full";
	EXPECT_TRUE(kt::process_alive(s.child()));
	s.resume();
	auto end = s.supervisor_status(60);
	ASSERT_TRUE(end && WIFEXITED(*end) && WEXITSTATUS(*end) == 1) << s.stderr_text();
	kt::wait_until([] { return false; }, 0.3);
	std::vector<int> logged = line_numbers(s.received());
	EXPECT_EQ(logged.size(), 60000u);
	EXPECT_EQ(in_order_from_zero(logged), "");
	std::vector<int> filed = line_numbers(split_lines(kt::read_file(s / "out.1") + kt::read_file(s / "out")));
	EXPECT_EQ(filed.size(), 60000u);
	EXPECT_EQ(in_order_from_zero(filed), "");
	EXPECT_EQ(s.stderr_text(), "");
}

// The output file is a terminal (a pty of the test's own, through a link)
// that nobody reads, so the file itself is the full sink.  SIGHUP reopens
// the path all the same, now a regular file: what the terminal did not take
// goes there, and the terminal and the file hold every line between them.
TEST(StalledSink, SighupReopensTheFileWhileItIsTheFullSink)
{
	int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
	ASSERT_GE(master, 0) << std::strerror(errno);
	ASSERT_EQ(grantpt(master), 0);
	ASSERT_EQ(unlockpt(master), 0);
	struct termios raw;
	ASSERT_EQ(tcgetattr(master, &raw), 0);
	cfmakeraw(&raw);
	ASSERT_EQ(tcsetattr(master, TCSANOW, &raw), 0);
	kt::TempDir dir;
	ASSERT_EQ(symlink(ptsname(master), (dir / "out").c_str()), 0);
	kt::Reaper reaper;
	kt::SpawnOptions opts;
	opts.cwd = dir.path();
	opts.stderr_path = dir / "stderr";
	pid_t invoker = reaper.spawn({kt::kestul_binary(), "-H", "-o", dir / "out", "-P", dir / "sup.pid",
	                              "-p", dir / "child.pid", "--", kt::test_program("probe"), "lines",
	                              "60000"},
	                             opts);
	auto status = reaper.status_of(invoker, 30);
	ASSERT_TRUE(invoker > 0 && status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
	    << kt::read_file(dir / "stderr");
	pid_t sup = 0, child = 0;
	ASSERT_TRUE(kt::wait_until([&] {
		return (sup = kt::read_pid_file(dir / "sup.pid")) > 0 &&
		       (child = kt::read_pid_file(dir / "child.pid")) > 0;
	}));
	kt::wait_until([] { return false; }, 1.0);
	ASSERT_TRUE(kt::process_alive(child)) << "the child did not wait for the terminal";
	ASSERT_EQ(unlink((dir / "out").c_str()), 0);
	ASSERT_EQ(kill(sup, SIGHUP), 0);
	auto end = reaper.status_of(sup, 60);
	ASSERT_TRUE(end && WIFEXITED(*end) && WEXITSTATUS(*end) == 1) << kt::read_file(dir / "stderr");
	std::string on_terminal;
	char buf[65536];
	for (ssize_t n; (n = read(master, buf, sizeof(buf))) > 0;) {
		on_terminal.append(buf, static_cast<std::size_t>(n));
		struct pollfd p = {master, POLLIN, 0};
		if (poll(&p, 1, 200) != 1)
			break;
	}
	close(master);
	EXPECT_GT(on_terminal.size(), 0u);
	std::vector<int> numbers = line_numbers(split_lines(on_terminal + kt::read_file(dir / "out")));
	EXPECT_EQ(numbers.size(), 60000u);
	EXPECT_EQ(in_order_from_zero(numbers), "");
	EXPECT_EQ(kt::read_file(dir / "stderr"), "");
}

} // namespace
