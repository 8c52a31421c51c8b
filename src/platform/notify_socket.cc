#include "platform/notify_socket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Room for the credentials and a handful of descriptors; the kernel closes
// those that do not fit (unix(7)), and MSG_CTRUNC says so.
constexpr std::size_t PASSED_FDS_MAX = 16;

void
close_passed_fds(struct cmsghdr *cmsg)
{
	std::size_t bytes = cmsg->cmsg_len - CMSG_LEN(0);
	int fds[PASSED_FDS_MAX];
	std::size_t n = bytes / sizeof(int);

	if (n > PASSED_FDS_MAX)
		n = PASSED_FDS_MAX;
	std::memcpy(fds, CMSG_DATA(cmsg), n * sizeof(int));
	for (std::size_t i = 0; i < n; i++)
		close(fds[i]);
}

} // namespace

int
notify_socket_open(char name[NOTIFY_NAME_MAX])
{
	struct sockaddr_un addr;
	socklen_t len = sizeof(sa_family_t);
	int one = 1;
	int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);

	if (fd == -1)
		return -1;
	std::memset(&addr, 0, sizeof(addr));
	addr.sun_family = AF_UNIX;
	// An address of the family alone autobinds (unix(7)): the kernel picks
	// an abstract name nobody holds, so no one can take it first.
	if (setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &one, sizeof(one)) == -1 ||
	    bind(fd, reinterpret_cast<struct sockaddr *>(&addr), len) == -1)
		goto fail;
	len = sizeof(addr);
	if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&addr), &len) == -1)
		goto fail;
	{
		// An abstract name starts with a null byte and is as long as the
		// address says, not null-terminated.
		std::size_t path_len = len - offsetof(struct sockaddr_un, sun_path);
		if (path_len < 2 || path_len > NOTIFY_NAME_MAX - 1 || addr.sun_path[0] != '\0' ||
		    std::memchr(addr.sun_path + 1, '\0', path_len - 1) != nullptr) {
			errno = EADDRNOTAVAIL;
			goto fail;
		}
		name[0] = '@';
		std::memcpy(name + 1, addr.sun_path + 1, path_len - 1);
		name[path_len] = '\0';
	}
	return fd;
fail:
	int saved = errno;
	close(fd);
	errno = saved;
	return -1;
}

int
notify_socket_receive(int fd, char *buf, std::size_t size, struct notify_datagram *got)
{
	union {
		struct cmsghdr align;
		char space[CMSG_SPACE(sizeof(struct ucred)) + CMSG_SPACE(PASSED_FDS_MAX * sizeof(int))];
	} control;
	struct iovec iov = {buf, size};
	struct msghdr msg;
	ssize_t n;

	std::memset(&msg, 0, sizeof(msg));
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	msg.msg_control = control.space;
	msg.msg_controllen = sizeof(control.space);
	do
		n = recvmsg(fd, &msg, MSG_DONTWAIT | MSG_TRUNC | MSG_CMSG_CLOEXEC);
	while (n == -1 && errno == EINTR);
	if (n == -1)
		return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;

	*got = {};
	got->truncated = (msg.msg_flags & MSG_TRUNC) != 0 || static_cast<std::size_t>(n) > size;
	got->len = got->truncated ? size : static_cast<std::size_t>(n);
	for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
		if (c->cmsg_level != SOL_SOCKET)
			continue;
		if (c->cmsg_type == SCM_RIGHTS) {
			close_passed_fds(c);
		} else if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(struct ucred))) {
			struct ucred cred;
			std::memcpy(&cred, CMSG_DATA(c), sizeof(cred));
			got->has_sender = true;
			got->uid = cred.uid;
			got->pid = cred.pid;
		}
	}
	return 1;
}
