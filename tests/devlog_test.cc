// The syslog capture that other tests rely on: the private /dev it sets up
// and the parsing of what glibc sends.
#include <syslog.h>
#include <unistd.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/child.h"
#include "support/devlog.h"
#include "support/e2e.h"

namespace {

struct parse_case {
	const char *datagram;
	int priority; // -1: not a syslog datagram
	int facility;
	const char *tag;
	pid_t pid;
	const char *message;
};

TEST(DevLog, ParsesWhatSyslogSends)
{
	const parse_case cases[] = {
	    {"<29>Dec 20 22:33:59 kestul[23088]: one\n", LOG_NOTICE, LOG_DAEMON, "kestul", 23088, "one\n"},
	    {"<13>Jan  3 01:02:03 lt: hello", LOG_NOTICE, LOG_USER, "lt", 0, "hello"},
	    {"<191>Feb 28 23:59:59 x[1]: ", LOG_DEBUG, LOG_LOCAL7, "x", 1, ""},
	    {"<30>Mar  1 00:00:00 job[7]: a: b[2]: c", LOG_INFO, LOG_DAEMON, "job", 7, "a: b[2]: c"},
	    {"<29>Dec 20 22:33:59 tag[12x]: m", LOG_NOTICE, LOG_DAEMON, "tag[12x]", 0, "m"},
	    {"29>Dec 20 22:33:59 kestul[1]: m", -1, 0, "", 0, ""},
	    {"<2x>Dec 20 22:33:59 kestul[1]: m", -1, 0, "", 0, ""},
	    {"<29>Dec 20 22:33 kestul[1]: m", -1, 0, "", 0, ""},
	    {"<29>Dec 20 22:33:59 kestul[1] m", -1, 0, "", 0, ""},
	};
	for (const parse_case &c : cases) {
		SCOPED_TRACE(c.datagram);
		std::optional<kt::SyslogMessage> m = kt::parse_syslog(c.datagram);
		if (c.priority == -1) {
			EXPECT_FALSE(m.has_value());
			continue;
		}
		ASSERT_TRUE(m.has_value());
		EXPECT_EQ(m->priority, c.priority);
		EXPECT_EQ(m->facility, c.facility);
		EXPECT_EQ(m->tag, c.tag);
		EXPECT_EQ(m->pid, c.pid);
		EXPECT_EQ(m->message, c.message);
	}
}

// A program run through the harness logs to the test's socket, and finds
// the device nodes it may need; the real /dev is left as it was.
TEST(DevLog, CapturesAProgramsSyslog)
{
	std::string why = kt::devlog_unavailable();
	if (!why.empty())
		GTEST_SKIP() << why;
	bool real_devlog = kt::file_exists("/dev/log");
	kt::DevLog devlog;
	kt::RunResult r = kt::run_with_devlog(devlog, {"sh", "-c",
	    "test -S /dev/log && echo x >/dev/null && head -c 4 /dev/urandom | wc -c && "
	    "echo fd >/dev/stderr && logger -t probe -p daemon.warning hello && "
	    "logger -t probe -p local3.info again"});
	EXPECT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_EQ(r.out, "4\n");
	EXPECT_EQ(r.err, "fd\n");
	std::vector<kt::SyslogMessage> got = devlog.receive_messages();
	ASSERT_EQ(got.size(), 2u);
	EXPECT_EQ(got[0].tag, "probe");
	EXPECT_EQ(got[0].priority, LOG_WARNING);
	EXPECT_EQ(got[0].facility, LOG_DAEMON);
	EXPECT_EQ(got[0].message, "hello");
	EXPECT_EQ(got[1].priority, LOG_INFO);
	EXPECT_EQ(got[1].facility, LOG_LOCAL3);
	EXPECT_EQ(got[1].message, "again");
	EXPECT_EQ(kt::file_exists("/dev/log"), real_devlog);
}

// More datagrams than an unread socket holds reach the test, in order.
TEST(DevLog, KeepsUpWithAChattyProgram)
{
	std::string why = kt::devlog_unavailable();
	if (!why.empty())
		GTEST_SKIP() << why;
	kt::DevLog devlog;
	kt::ChildResult r = kt::run_in_child([] {
		openlog("chatty", LOG_PID | LOG_NDELAY, LOG_DAEMON);
		for (int i = 0; i < 200; i++)
			syslog(LOG_NOTICE, "%d", i);
		return std::string();
	}, {.devlog = &devlog});
	ASSERT_TRUE(r.ok()) << r.err;
	std::vector<kt::SyslogMessage> got = devlog.receive_messages();
	ASSERT_EQ(got.size(), 200u);
	for (int i = 0; i < 200; i++) {
		EXPECT_EQ(got[i].message, std::to_string(i));
		EXPECT_EQ(got[i].pid, r.pid);
	}
}

} // namespace
