// -d: every line to the output file or standard output starts with the
// local time its first byte was read.  End to end: the stamps are parsed
// back, checked against the run's window and each other, and taken off
// again to compare what is left with what the child wrote.
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/state.h"
#include "lifecycle/startup.h"
#include "relay/listen_child.h"
#include "relay/output.h"
#include "relay/streams.h"
#include "relay/timestamp.h"
#include "support/devlog.h"
#include "support/supervision.h"

namespace {

using kt::Supervision;

double
wall_now()
{
	struct timespec ts;
	clock_gettime(CLOCK_REALTIME, &ts);
	return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// TZ for this process and the processes it starts, back as it was at the
// end of the scope.
class ScopedTz {
public:
	explicit ScopedTz(const char *tz)
	{
		if (const char *old = std::getenv("TZ"))
			old_ = old;
		setenv("TZ", tz, 1);
		tzset();
	}
	~ScopedTz()
	{
		if (old_)
			setenv("TZ", old_->c_str(), 1);
		else
			unsetenv("TZ");
		tzset();
	}
	ScopedTz(const ScopedTz &) = delete;
	ScopedTz &operator=(const ScopedTz &) = delete;

private:
	std::optional<std::string> old_;
};

struct stamped_line {
	double t;           // seconds since the epoch
	std::string offset; // "+05:30"
	std::string stamp;  // the whole stamp, without its space
};

// Takes the stamp off every line of text.  Returns the text without them,
// or a message in *bad when a line does not start with one.
std::string
strip_stamps(const std::string &text, std::vector<stamped_line> *stamps, std::string *bad)
{
	static const std::regex form(
	    R"(^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.(\d{6})([+-])(\d\d):(\d\d) )");
	std::string rest;
	for (std::size_t at = 0; at < text.size();) {
		std::size_t nl = text.find('\n', at);
		std::size_t end = nl == std::string::npos ? text.size() : nl + 1;
		std::string line = text.substr(at, end - at);
		at = end;
		std::smatch m;
		if (!std::regex_search(line, m, form)) {
			*bad = "a line without a stamp: " + line.substr(0, 60);
			return rest;
		}
		struct tm tm = {};
		tm.tm_year = std::stoi(m[1]) - 1900;
		tm.tm_mon = std::stoi(m[2]) - 1;
		tm.tm_mday = std::stoi(m[3]);
		tm.tm_hour = std::stoi(m[4]);
		tm.tm_min = std::stoi(m[5]);
		tm.tm_sec = std::stoi(m[6]);
		long off = (std::stol(m[9]) * 3600 + std::stol(m[10]) * 60) * (m[8] == "-" ? -1 : 1);
		double t = static_cast<double>(timegm(&tm) - off) + std::stod(m[7]) / 1e6;
		stamps->push_back({t, m[8].str() + m[9].str() + ":" + m[10].str(),
		    line.substr(0, STAMP_LEN - 1)});
		rest += line.substr(STAMP_LEN);
	}
	return rest;
}

std::string
many_lines(int n)
{
	std::string s;
	for (int i = 0; i < n; i++)
		s += "line " + std::to_string(i) + "\n";
	return s;
}

struct stamp_case {
	const char *name;
	const char *tz;
	const char *offset; // what every stamp shows
	bool to_stdout;     // no -o: the supervisor's standard output
	std::vector<std::string> actions;
	std::string written; // what the child wrote, byte for byte
	std::size_t stamps;  // how many lines are stamped
	// Checks of the stamps beyond the common ones, or null.
	void (*more)(const std::vector<stamped_line> &) = nullptr;
};

TEST(Timestamps, EveryLineToTheFileOrStdoutCarriesTheTimeOfItsFirstByte)
{
	const std::string long_line(5000, 'x');
	const std::string chunk = many_lines(50);
	const stamp_case cases[] = {
	    {"short lines", "UTC", "+00:00", false, {"out", "one", "out", "two"}, "one\ntwo\n", 2},
	    {"a line cut at 4095 bytes gets one stamp", "UTC", "+00:00", false,
	        {"out", long_line, "out", "after"}, long_line + "\nafter\n", 2},
	    // Stamped at its first byte: half a second before the line after it.
	    {"a partial line finished after a pause", "Asia/Kolkata", "+05:30", false,
	        {"raw", "par", "sleep", "0.5", "out", "tial", "out", "next"}, "partial\nnext\n", 2,
	        [](const std::vector<stamped_line> &st) { EXPECT_GE(st[1].t - st[0].t, 0.45); }},
	    // One write, one read: the clock is read once for all of them.
	    {"a chunk of many lines", "Asia/Kolkata", "+05:30", false, {"raw", chunk}, chunk, 50,
	        [](const std::vector<stamped_line> &st) {
		        for (const auto &s : st)
			        EXPECT_EQ(s.stamp, st[0].stamp);
	        }},
	    {"standard output, and a last line without a newline", "Asia/Kolkata", "+05:30", true,
	        {"out", "one", "raw", "last"}, "one\nlast", 2},
	};
	for (const stamp_case &c : cases) {
		SCOPED_TRACE(c.name);
		ScopedTz tz(c.tz);
		Supervision s;
		std::vector<std::string> opts = {"-d", "-P", s.supervisor_pidfile()};
		if (!c.to_stdout)
			opts.insert(opts.end(), {"-o", s.out()});
		double t0 = wall_now();
		s.start(opts, c.actions);
		ASSERT_TRUE(s.ordinary_end().has_value()) << s.diagnostics();
		double t1 = wall_now();

		std::string text = kt::read_file(c.to_stdout ? s / "stdout" : s.out());
		std::vector<stamped_line> stamps;
		std::string bad;
		std::string rest = strip_stamps(text, &stamps, &bad);
		ASSERT_EQ(bad, "");
		EXPECT_EQ(rest.size(), c.written.size());
		EXPECT_TRUE(rest == c.written) << "the bytes after the stamps are not the child's";
		for (std::size_t i = 0; i < stamps.size(); i++) {
			SCOPED_TRACE(stamps[i].stamp);
			EXPECT_EQ(stamps[i].offset, c.offset);
			EXPECT_GE(stamps[i].t, t0 - 0.000001);
			EXPECT_LE(stamps[i].t, t1);
			if (i > 0) {
				EXPECT_GE(stamps[i].t, stamps[i - 1].t);
			}
		}
		EXPECT_EQ(stamps.size(), c.stamps);
		if (c.more != nullptr && stamps.size() == c.stamps)
			c.more(stamps);
		EXPECT_EQ(kt::read_file(s / "stderr"), "");
	}
}

TEST(Timestamps, SyslogMessagesStayAsTheChildWroteThem)
{
	std::string why = kt::devlog_unavailable();
	if (!why.empty())
		GTEST_SKIP() << why;
	kt::DevLog devlog;
	Supervision s;
	s.start({"-d", "-S", "-o", s.out(), "-P", s.supervisor_pidfile()},
	    {"out", "first", "raw", "sec", "sleep", "0.2", "out", "ond"}, {.devlog = &devlog});
	ASSERT_TRUE(s.ordinary_end().has_value()) << s.diagnostics();
	// One message a line, without its newline and without a stamp.
	std::vector<std::string> logged;
	for (const auto &m : devlog.receive_messages())
		logged.push_back(m.message);
	EXPECT_EQ(logged, (std::vector<std::string>{"first", "second"}));
	// The file beside it is stamped.
	std::vector<stamped_line> stamps;
	std::string bad;
	EXPECT_EQ(strip_stamps(kt::read_file(s.out()), &stamps, &bad), "first\nsecond\n");
	EXPECT_EQ(bad, "");
	EXPECT_EQ(stamps.size(), 2u);
}

// A line longer than the buffer is being relayed when the file is rotated:
// its first piece and its stamp stay in the old file, and the new file
// starts with a stamp all the same.
TEST(Timestamps, ANewFileAfterAReopenStartsWithAStamp)
{
	kt::TempDir dir;
	const std::string path = dir / "out.log";
	kestul_state s;
	kestul_state_init(&s);
	s.mode = MODE_SUPERVISING;
	s.timestamps = true;
	s.reopen_on_sighup = true;
	s.output_file = path.c_str();
	open_output_file(&s);
	int fds[2];
	ASSERT_EQ(pipe(fds), 0);
	s.pipe_rd = fds[0];
	const std::string line(5000, 'x');
	ASSERT_EQ(write(fds[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
	ASSERT_EQ(write(fds[1], "\n", 1), 1);
	EXPECT_TRUE(listen_child(&s)); // the first 4095 bytes
	ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
	relay_reopen_output(&s);
	EXPECT_TRUE(listen_child(&s)); // the rest, with the newline
	close(fds[0]);
	close(fds[1]);
	close(s.output_fd);
	// The absolute copy of the path that open_output_file keeps for a run.
	std::free(const_cast<char *>(s.output_file));

	for (const auto &[file, rest] : {std::pair{path + ".1", line.substr(0, 4095)},
	                                 std::pair{path, line.substr(4095) + "\n"}}) {
		SCOPED_TRACE(file);
		std::vector<stamped_line> stamps;
		std::string bad;
		EXPECT_TRUE(strip_stamps(kt::read_file(file), &stamps, &bad) == rest);
		EXPECT_EQ(bad, "");
		EXPECT_EQ(stamps.size(), 1u);
	}
}

// The text of a stamp, in zones east and west of UTC, with a half-hour
// offset and one with seconds, and across a change of second and of
// daylight saving time: the date is cached for a second, so each row also
// checks that the cache follows the clock.
TEST(Timestamps, FormatFollowsTheZoneAndTheSecond)
{
	struct row {
		const char *tz;
		time_t sec;
		long nsec;
		const char *expected;
	};
	// 1774745999 is 2026-03-29 00:59:59 UTC, one second before Europe's
	// clocks go forward.
	const row rows[] = {
	    {"UTC", 1774745999, 999999999, "2026-03-29T00:59:59.999999+00:00 "},
	    {"UTC", 1774746000, 0, "2026-03-29T01:00:00.000000+00:00 "},
	    {"Europe/Berlin", 1774745999, 518207000, "2026-03-29T01:59:59.518207+01:00 "},
	    {"Europe/Berlin", 1774746000, 1000, "2026-03-29T03:00:00.000001+02:00 "},
	    {"Asia/Kolkata", 1774746000, 42000, "2026-03-29T06:30:00.000042+05:30 "},
	    {"America/St_Johns", 1774746000, 42000, "2026-03-28T22:30:00.000042-02:30 "},
	    {"America/St_Johns", 1767225600, 0, "2025-12-31T20:30:00.000000-03:30 "},
	    // Offsets with seconds, rounded to the minute, east and west.
	    {"XXX-5:30:45", 1774746000, 42000, "2026-03-29T06:31:00.000042+05:31 "},
	    {"XXX+5:30:15", 1774746000, 42000, "2026-03-28T19:30:00.000042-05:30 "},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.expected);
		ScopedTz tz(r.tz);
		kestul_state state;
		kestul_state_init(&state);
		struct timespec ts = {r.sec, r.nsec};
		char out[STAMP_LEN];
		// Twice with one record: from the clock, then from the cache.
		for (int i = 0; i < 2; i++) {
			timestamp_format(&state, &ts, out);
			EXPECT_EQ(std::string(out, STAMP_LEN), r.expected);
		}
	}
	// One record across a second and a change of offset.
	ScopedTz tz("Europe/Berlin");
	kestul_state state;
	kestul_state_init(&state);
	char out[STAMP_LEN];
	struct timespec before = {1774745999, 999999000}, after = {1774746000, 0};
	timestamp_format(&state, &before, out);
	EXPECT_EQ(std::string(out, STAMP_LEN), "2026-03-29T01:59:59.999999+01:00 ");
	timestamp_format(&state, &after, out);
	EXPECT_EQ(std::string(out, STAMP_LEN), "2026-03-29T03:00:00.000000+02:00 ");
}

} // namespace
