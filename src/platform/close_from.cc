#include "platform/close_from.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

int
close_descriptors_from(int lowfd)
{
	if (close_range(static_cast<unsigned>(lowfd), ~0U, 0) == 0)
		return 0;
	if (errno != ENOSYS && errno != EPERM)
		return -1;
	return close_descriptors_from_proc(lowfd);
}

int
close_descriptors_from_proc(int lowfd)
{
	int dirfd = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	if (dirfd == -1)
		return -1;
	// A directory of that name elsewhere than on procfs (a chroot's) would
	// list anything but our descriptors.
	struct statfs fs;
	DIR *dir = nullptr;
	if (fstatfs(dirfd, &fs) == -1 || fs.f_type != PROC_SUPER_MAGIC)
		errno = ENOENT;
	else
		dir = fdopendir(dirfd);
	if (dir == nullptr) {
		int saved = errno;
		close(dirfd);
		errno = saved;
		return -1;
	}
	// The listing is made from the descriptor table as it is read: look
	// again after each pass that closed something, until one finds nothing
	// left but the listing's own descriptor.
	bool closed = true;
	int read_errno = 0;
	while (closed && read_errno == 0) {
		closed = false;
		rewinddir(dir);
		for (;;) {
			errno = 0;
			struct dirent *entry = readdir(dir);
			if (entry == nullptr) {
				read_errno = errno;
				break;
			}
			char *end;
			long fd = std::strtol(entry->d_name, &end, 10);
			if (end == entry->d_name || *end != '\0' || fd < lowfd || fd > INT_MAX || fd == dirfd)
				continue;
			// Gone whatever close says (it is never retried on Linux).
			close(static_cast<int>(fd));
			closed = true;
		}
	}
	closedir(dir);
	errno = read_errno;
	return read_errno == 0 ? 0 : -1;
}
