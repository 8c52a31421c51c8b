/*
 * Takes a process's real and effective user ids from the Uid line of its /proc status text,
 * storing them only once both are parsed.
 */
#include "platform/process_uids.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int
process_uids(pid_t pid, uid_t *real, uid_t *effective)
{
	char path[64], buf[4096];
	ssize_t n;
	int fd;

	std::snprintf(path, sizeof(path), "/proc/%d/status", static_cast<int>(pid));
	// Under /proc only the kernel makes entries: nothing there can be
	// planted, and O_NOFOLLOW keeps it so.
	if ((fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY)) == -1)
		return -1;
	do
		n = read(fd, buf, sizeof(buf) - 1);
	while (n == -1 && errno == EINTR);
	int saved = errno;
	close(fd);
	if (n <= 0) {
		errno = n == 0 ? ESRCH : saved;
		return -1;
	}
	buf[n] = '\0';
	// "Uid:\t<real>\t<effective>\t<saved>\t<filesystem>"
	const char *line = std::strstr(buf, "\nUid:\t");
	if (line == nullptr) {
		errno = EINVAL;
		return -1;
	}
	char *end;
	// The 6 skips the newline, "Uid:" and the tab; the second strtoul passes the next tab as white
	// space.
	unsigned long r = std::strtoul(line + 6, &end, 10);
	unsigned long e = std::strtoul(end, &end, 10);
	// An effective id cut short by the end of buf is followed by NUL, not a tab.
	if (*end != '\t') {
		errno = EINVAL;
		return -1;
	}
	*real = static_cast<uid_t>(r);
	*effective = static_cast<uid_t>(e);
	return 0;
}
