#include "relay/syslog_send.h"

#include <err.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "relay/pace.h"
#include "relay/warnings.h"

namespace {

constexpr const char MONTHS[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool
connect_socket(struct kestul_state *state)
{
	struct sockaddr_un addr = {};
	addr.sun_family = AF_UNIX;
	std::strncpy(addr.sun_path, SYSLOG_PATH, sizeof(addr.sun_path) - 1);

	int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
	if (fd == -1)
		return false;
	if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) == -1) {
		int saved = errno;
		close(fd);
		errno = saved;
		return false;
	}
	state->syslog.fd = fd;
	return true;
}

void
reconnect(struct kestul_state *state)
{
	syslog_send_close(state);
	if (connect_socket(state) || state->syslog.warned)
		return;
	state->syslog.warned = true;
	note_warn(state, "no syslog socket: %s", SYSLOG_PATH);
}

// "Mmm dd hh:mm:ss", day padded with a blank, in the local zone and the C
// locale's month names; made anew once a second.
const char *
time_text(struct syslog_sender *s)
{
	time_t now = time(nullptr);
	if (!s->time_cached || now != s->second) {
		struct tm tm;
		if (localtime_r(&now, &tm) == nullptr)
			std::memset(&tm, 0, sizeof(tm));
		auto two = [](int v) { return static_cast<unsigned>(v) % 100u; };
		std::snprintf(s->time_text, sizeof(s->time_text), "%.3s %2u %02u:%02u:%02u",
		    MONTHS[static_cast<unsigned>(tm.tm_mon) % 12], two(tm.tm_mday), two(tm.tm_hour),
		    two(tm.tm_min), two(tm.tm_sec));
		s->second = now;
		s->time_cached = true;
	}
	return s->time_text;
}

// The pid is the sender's own: the supervisor's, which is not yet the
// process that opened the connection before detaching.
void
make_prefix(struct kestul_state *state)
{
	struct syslog_sender *s = &state->syslog;
	pid_t pid = getpid();
	if (s->pid == pid)
		return;
	int n = std::snprintf(s->prefix, sizeof(s->prefix), "%s[%d]: ", state->syslog_tag,
	    static_cast<int>(pid));
	// A tag too long for the record loses its end; syslog daemons cut
	// tags much shorter than that anyway.
	s->prefix_len = n < 0 ? 0 : std::min(static_cast<std::size_t>(n), sizeof(s->prefix) - 1);
	s->pid = pid;
}

} // namespace

void
syslog_send_open(struct kestul_state *state)
{
	reconnect(state);
}

void
syslog_send_close(struct kestul_state *state)
{
	if (state->syslog.fd >= 0)
		close(state->syslog.fd);
	state->syslog.fd = -1;
}

enum syslog_sent
syslog_send(struct kestul_state *state, int priority, const unsigned char *msg,
    std::size_t len)
{
	struct syslog_sender *s = &state->syslog;
	char head[32];

	if (const void *zero = std::memchr(msg, '\0', len))
		len = static_cast<std::size_t>(static_cast<const unsigned char *>(zero) - msg);
	make_prefix(state);
	int head_len = std::snprintf(head, sizeof(head), "<%d>%s ",
	    (priority & LOG_PRIMASK) | state->syslog_facility, time_text(s));
	struct iovec iov[3] = {
	    {head, static_cast<std::size_t>(head_len)},
	    {s->prefix, s->prefix_len},
	    {const_cast<unsigned char *>(msg), len},
	};
	struct msghdr mh = {};
	mh.msg_iov = iov;
	mh.msg_iovlen = 3;

	// A second try after connecting anew: the daemon was restarted and
	// its socket is another one now.
	for (int attempt = 0; attempt < 2; attempt++) {
		if (s->fd < 0) {
			reconnect(state);
			if (s->fd < 0)
				return SYSLOG_TAKEN;
		}
		if (sendmsg(s->fd, &mh, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0)
			return SYSLOG_TAKEN;
		if (errno == EAGAIN || errno == EWOULDBLOCK) {
			relay_wait_for_room(state, s->fd);
			return SYSLOG_FULL;
		}
		if (errno == EINTR) {
			attempt--;
			continue;
		}
		syslog_send_close(state);
	}
	return SYSLOG_TAKEN;
}
