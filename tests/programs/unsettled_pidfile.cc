// unsettled_pidfile PATH
//
// Runs pidfile_open(PATH) on what looks like a file system that never
// settles, as some FUSE and overlay mounts can: every lookup by name
// (fstatat of a name not followed) in this program reports another inode
// than the file really has, so the name never seems to match the descriptor.
// Writes the name of the error pidfile_open failed with ("ok" when it
// succeeded) and the number of those lookups, e.g. "ESTALE 100".
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/pidfile.h"

namespace {

int lookups;

} // namespace

// Takes the place of the C library's for every caller in this program.
int
fstatat(int dir, const char *__restrict path, struct stat *__restrict st, int flags) noexcept
{
	int r = static_cast<int>(syscall(SYS_newfstatat, dir, path, st, flags));
	if (r == 0 && path[0] != '\0' && (flags & AT_SYMLINK_NOFOLLOW) != 0) {
		lookups++;
		st->st_ino ^= 1;
	}
	return r;
}

int
main(int argc, char **argv)
{
	if (argc != 2) {
		std::fprintf(stderr, "usage: unsettled_pidfile path\n");
		return 2;
	}
	struct pidfh *pfh = pidfile_open(argv[1], 0600, nullptr);
	std::printf("%s %d\n", pfh != nullptr ? "ok" : strerrorname_np(errno), lookups);
	return 0;
}
