#include "platform/pidfile.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/safe_open.h"

// The file is looked up, checked and removed relative to dir, the
// directory reached once at the open: whoever may rename or replace a
// directory above it can then no longer turn the check at the end, or the
// removal, to another file.
struct pidfh {
	int fd;
	int dir;
	char name[NAME_MAX + 1];
	dev_t dev;
	ino_t ino;
};

namespace {

// A holder empties its file between two runs of its child and a writer may
// be caught half way, so a reader gives it a little while to name a pid.
constexpr int READ_PID_ATTEMPTS = 20;
constexpr long READ_PID_PAUSE_NS = 5 * 1000 * 1000;

// A file removed and made anew between our open and our lock is met again
// on the next try; a file system whose path and descriptor never agree
// (some FUSE and overlay mounts) would have us try for ever.
constexpr int OPEN_ATTEMPTS = 100;

// O_NOFOLLOW: a symlink planted in place of the pidfile would have root
// truncate and write the file it points to.  O_NONBLOCK: a FIFO planted
// there must not stall the open; it is refused as soon as fstat tells.
constexpr int PIDFILE_FLAGS = O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK;

// Parses "<digits>\n" at the start of the file.  Returns 1 with a whole
// line, 0 with digits but no newline yet, -1 otherwise.
int
parse_pid(const char *buf, pid_t *pid)
{
	char *end;
	errno = 0;
	long v = std::strtol(buf, &end, 10);
	if (end == buf || errno != 0 || v <= 0 || v != static_cast<pid_t>(v))
		return -1;
	*pid = static_cast<pid_t>(v);
	return *end == '\n' ? 1 : 0;
}

// Reads the holder's pid through our own descriptor of the locked file.
// Leaves 0 when the file never names one.
pid_t
read_holder_pid(int fd)
{
	pid_t pid = 0;
	for (int i = 0; i < READ_PID_ATTEMPTS; i++) {
		char buf[32];
		ssize_t n = pread(fd, buf, sizeof(buf) - 1, 0);
		if (n < 0 && errno != EINTR)
			break;
		if (n > 0) {
			buf[n] = '\0';
			pid_t candidate;
			int r = parse_pid(buf, &candidate);
			if (r >= 0)
				pid = candidate;
			if (r == 1)
				break;
		}
		struct timespec pause = {0, READ_PID_PAUSE_NS};
		nanosleep(&pause, nullptr);
	}
	return pid;
}

// Whether name in dir still names the file open on fd: a holder that
// removes its pidfile may do so between our open and our lock, and then we
// would own a lock on a file nobody else can find.
int
still_named(int fd, int dir, const char *name, struct stat *st)
{
	struct stat named;
	if (fstat(fd, st) != 0)
		return -1;
	if (fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) != 0)
		return errno == ENOENT ? 0 : -1;
	return named.st_dev == st->st_dev && named.st_ino == st->st_ino;
}

void
free_handle(struct pidfh *pfh)
{
	int saved = errno;
	if (pfh->dir >= 0)
		close(pfh->dir);
	std::free(pfh);
	errno = saved;
}

} // namespace

struct pidfh *
pidfile_open(const char *path, mode_t mode, pid_t *otherpid)
{
	struct pidfh *pfh = static_cast<struct pidfh *>(std::malloc(sizeof(*pfh)));
	if (pfh == nullptr)
		return nullptr;
	pfh->dir = open_parent_directory(path, pfh->name, nullptr);
	if (pfh->dir < 0) {
		free_handle(pfh);
		return nullptr;
	}

	int fd;
	struct stat st;
	for (int attempt = 0;; attempt++) {
		if (attempt == OPEN_ATTEMPTS) {
			fd = -1;
			errno = ESTALE;
			goto fail;
		}
		fd = openat(pfh->dir, pfh->name, PIDFILE_FLAGS, mode);
		if (fd < 0)
			goto fail;
		// Before the lock and before anything is written: a file that
		// is not our own is left exactly as it was found.
		if (fstat(fd, &st) != 0)
			goto fail;
		if (unsafe_file_reason(&st, SAFE_PIDFILE) != nullptr) {
			errno = EPERM;
			goto fail;
		}
		// flock, not fcntl: an flock lock belongs to the open file
		// description, so the copy a forked process inherits (daemon's
		// child, the supervised child) keeps it alive after the opener
		// exits, and closing some other descriptor of the same file
		// does not drop it.  A POSIX record lock is per process: gone
		// in the child, and released by any close of the file.
		if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
			if (errno == EWOULDBLOCK) {
				if (otherpid != nullptr)
					*otherpid = read_holder_pid(fd);
				errno = EEXIST;
			}
			goto fail;
		}
		int named = still_named(fd, pfh->dir, pfh->name, &st);
		if (named < 0)
			goto fail;
		if (named == 1)
			break;
		close(fd);
	}
	// Only now that it is ours: a failed attempt must leave the
	// holder's pid in place.
	if (ftruncate(fd, 0) != 0)
		goto fail;

	pfh->fd = fd;
	pfh->dev = st.st_dev;
	pfh->ino = st.st_ino;
	return pfh;

fail:
	int saved = errno;
	if (fd >= 0)
		close(fd);
	free_handle(pfh);
	errno = saved;
	return nullptr;
}

int
pidfile_write(struct pidfh *pfh)
{
	if (pfh == nullptr)
		return 0;
	char buf[32];
	int len = std::snprintf(buf, sizeof(buf), "%d\n", static_cast<int>(getpid()));
	// pwrite at 0: a forked child shares the opener's file offset.
	// Writing before cutting to length means the file is never seen
	// empty by a reader, only briefly with a stale tail after the line.
	ssize_t n = pwrite(pfh->fd, buf, len, 0);
	if (n != len) {
		if (n >= 0)
			errno = EIO;
		return -1;
	}
	return ftruncate(pfh->fd, len);
}

int
pidfile_truncate(struct pidfh *pfh)
{
	if (pfh == nullptr)
		return 0;
	// No rewind needed: pidfile_write writes at 0.
	return ftruncate(pfh->fd, 0);
}

int
pidfile_close(struct pidfh *pfh)
{
	if (pfh == nullptr)
		return 0;
	int r = close(pfh->fd);
	free_handle(pfh);
	return r;
}

int
pidfile_remove(struct pidfh *pfh)
{
	if (pfh == nullptr)
		return 0;
	// Unlink before the close gives up the lock: a newcomer that opened
	// the old file then sees it is no longer the path and starts over.
	// If the path names some other file by now (removed by hand and
	// taken by another process), that file is not ours to remove.
	int r = 0;
	struct stat named;
	if (fstatat(pfh->dir, pfh->name, &named, AT_SYMLINK_NOFOLLOW) != 0)
		r = -1;
	else if (named.st_dev == pfh->dev && named.st_ino == pfh->ino)
		r = unlinkat(pfh->dir, pfh->name, 0);
	int saved = errno;
	if (pidfile_close(pfh) != 0 && r == 0) {
		r = -1;
		saved = errno;
	}
	errno = saved;
	return r;
}

int
pidfile_fileno(const struct pidfh *pfh)
{
	if (pfh == nullptr) {
		errno = EINVAL;
		return -1;
	}
	return pfh->fd;
}
