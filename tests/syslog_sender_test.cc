// kestul's own syslog sender: the datagrams glibc's syslog(3) sends, byte
// for byte, on a socket of the test's own bound over /dev/log in a private
// mount namespace; a daemon that goes away and comes back; no daemon at all.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/state.h"
#include "relay/syslog_send.h"
#include "support/child.h"
#include "support/devlog.h"
#include "support/e2e.h"
#include "support/reaper.h"

namespace {



// Each message is sent by syslog(3), by kestul's sender, and by syslog(3)
// again: kestul's datagram must be one of glibc's two (they differ only when
// the second changed in between).
TEST(SyslogSender, SendsWhatGlibcSends)
{
	if (!kt::devlog_needs().empty())
		GTEST_SKIP() << kt::devlog_needs();
	const std::string long_line(4095, 'x');
	const struct {
		const char *name;
		const char *tag;
		int facility;
		int priority;
		std::string message;
	} cases[] = {
	    {"the defaults", "kestul", LOG_DAEMON, LOG_NOTICE, "hello"},
	    {"an empty message", "kestul", LOG_DAEMON, LOG_NOTICE, ""},
	    {"a zero byte ends it", "kestul", LOG_DAEMON, LOG_ERR, std::string("a\0b", 3)},
	    {"facility kern, priority emerg", "app", LOG_KERN, LOG_EMERG, "k"},
	    {"local7, debug", "app", LOG_LOCAL7, LOG_DEBUG, "k"},
	    {"an empty tag", "", LOG_USER, LOG_INFO, "t"},
	    {"a tag with a blank", "my app", LOG_DAEMON, LOG_WARNING, "t"},
	    {"a whole piece", "kestul", LOG_DAEMON, LOG_NOTICE, long_line},
	    {"bytes past ASCII", "kestul", LOG_DAEMON, LOG_NOTICE, "\xc3\xa9\x01\t\x7f"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		kt::DevLog devlog;
		kt::ChildResult r = kt::run_in_child([&] {
			kestul_state s;
			kestul_state_init(&s);
			s.syslog_enabled = true;
			s.syslog_tag = c.tag;
			s.syslog_facility = c.facility;
			syslog_send_open(&s);
			openlog(c.tag, LOG_PID | LOG_NDELAY, c.facility);
			auto *msg = reinterpret_cast<const unsigned char *>(c.message.data());
			int len = static_cast<int>(c.message.size());
			syslog(c.priority, "%.*s", len, c.message.data());
			if (syslog_send(&s, c.priority, msg, c.message.size()) != SYSLOG_TAKEN)
				return std::string("not taken");
			syslog(c.priority, "%.*s", len, c.message.data());
			return std::string();
		}, {.devlog = &devlog});
		ASSERT_TRUE(r.ok()) << r.err << r.report;
		std::vector<std::string> got = devlog.receive_all();
		ASSERT_EQ(got.size(), 3u);
		EXPECT_TRUE(got[1] == got[0] || got[1] == got[2])
		    << "glibc: " << got[0] << "\nkestul: " << got[1];
		EXPECT_EQ(r.err, "");
	}
}

// Starts argv (a kestul with -P DIR/sup.pid) in dir and returns the
// supervisor's pid once the invoker has returned; 0 after a failure.
pid_t
start_supervisor(kt::Reaper &reaper, const kt::TempDir &dir, const std::vector<std::string> &argv,
    kt::SpawnOptions opts = {})
{
	opts.cwd = dir.path();
	opts.stderr_path = dir / "stderr";
	pid_t invoker = reaper.spawn(argv, opts);
	auto status = reaper.status_of(invoker, 30);
	pid_t sup = 0;
	EXPECT_TRUE(invoker > 0 && status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
	    << kt::read_file(dir / "stderr");
	EXPECT_TRUE(kt::wait_until([&] { return (sup = kt::read_pid_file(dir / "sup.pid")) > 0; }));
	return sup;
}

// In the private mount namespace of pid: /dev/log becomes the socket at
// path, as when a syslog daemon is restarted and makes its socket anew.
bool
rebind_devlog(pid_t pid, const std::string &path)
{
	pid_t helper = fork();
	if (helper == 0) {
		int ns = open(("/proc/" + std::to_string(pid) + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC);
		if (ns == -1 || setns(ns, CLONE_NEWNS) == -1 || umount2("/dev/log", MNT_DETACH) == -1 ||
		    mount(path.c_str(), "/dev/log", nullptr, MS_BIND, nullptr) == -1)
			_exit(1);
		_exit(0);
	}
	int status;
	return helper > 0 && waitpid(helper, &status, 0) == helper && WIFEXITED(status) &&
	       WEXITSTATUS(status) == 0;
}

// The syslog daemon goes away in the middle of a run and comes back with a
// new socket: what was sent while it was away is lost (with one warning),
// what comes after reaches the new socket.
TEST(SyslogSender, ReconnectsWhenTheDaemonComesBack)
{
	if (!kt::devlog_needs().empty())
		GTEST_SKIP() << kt::devlog_needs();
	kt::TempDir dir;
	kt::Reaper reaper;
	int first = kt::bind_datagram_socket(dir / "first");
	ASSERT_GE(first, 0);
	pid_t sup = start_supervisor(reaper, dir,
	    {kt::test_program("devlog_ns"), dir / "first", "--", kt::kestul_binary(), "-S", "-P",
	     dir / "sup.pid", "--", kt::test_program("probe"), "out", "before", "wait-file", dir / "away",
	     "out", "while away", "touch", dir / "sent", "wait-file", dir / "back", "out", "after"});
	ASSERT_GT(sup, 0);

	auto receive = [](int fd, double timeout) -> std::string {
		struct pollfd p = {fd, POLLIN, 0};
		if (poll(&p, 1, static_cast<int>(timeout * 1000)) != 1)
			return "";
		char buf[8192];
		ssize_t n = read(fd, buf, sizeof(buf));
		auto m = kt::parse_syslog(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0));
		return m ? m->message : "unparsed";
	};
	EXPECT_EQ(receive(first, 10), "before");
	close(first); // the daemon goes away
	kt::write_file(dir / "away", "");
	ASSERT_TRUE(kt::wait_until([&] { return kt::file_exists(dir / "sent"); }));
	int second = kt::bind_datagram_socket(dir / "second");
	ASSERT_GE(second, 0);
	ASSERT_TRUE(rebind_devlog(sup, dir / "second"));
	kt::write_file(dir / "back", "");
	EXPECT_EQ(receive(second, 10), "after");
	EXPECT_EQ(receive(second, 0.3), "") << "a message sent while the daemon was away came after all";
	close(second);
	auto end = reaper.status_of(sup, 30);
	ASSERT_TRUE(end && WIFEXITED(*end) && WEXITSTATUS(*end) == 1);
	EXPECT_EQ(kt::read_file(dir / "stderr"), "kestul: no syslog socket: /dev/log: Connection refused\n");
}

// -S where there is no syslog socket at all: one warning at start, and the
// run goes on.
TEST(SyslogSender, NoSyslogSocketIsWarnedOnce)
{
	if (!kt::devlog_needs().empty())
		GTEST_SKIP() << kt::devlog_needs();
	kt::TempDir dir;
	kt::Reaper reaper;
	int fd = kt::bind_datagram_socket(dir / "log");
	ASSERT_GE(fd, 0);
	kt::SpawnOptions opts;
	const std::string sock = dir / "log";
	opts.before_exec = [sock] {
		return kt::enter_private_devlog(sock).empty() && umount2("/dev/log", MNT_DETACH) == 0 &&
		       unlink("/dev/log") == 0;
	};
	pid_t sup = start_supervisor(reaper, dir,
	    {kt::kestul_binary(), "-S", "-P", dir / "sup.pid", "--", kt::test_program("probe"), "out", "one",
	     "out", "two", "wait-file", dir / "go", "out", "three"},
	    opts);
	ASSERT_GT(sup, 0);
	kt::write_file(dir / "go", "");
	auto end = reaper.status_of(sup, 30);
	ASSERT_TRUE(end && WIFEXITED(*end) && WEXITSTATUS(*end) == 1);
	EXPECT_EQ(kt::read_file(dir / "stderr"), "kestul: no syslog socket: /dev/log: No such file or directory\n");
	close(fd);
}

} // namespace
