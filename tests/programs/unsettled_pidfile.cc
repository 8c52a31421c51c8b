// unsettled_pidfile PATH
//
// Runs pidfile_open(PATH) on what looks like a file system that never
// settles, as some FUSE and overlay mounts can: every lstat in this program
// reports another inode than the file really has, so the name never seems
// to match the descriptor.  Writes the name of the error pidfile_open failed
// with ("ok" when it succeeded) and the number of lstat calls, e.g.
// "ESTALE 100".
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/pidfile.h"

namespace {

int lstat_calls;

} // namespace

// Takes the place of the C library's for every caller in this program.
int
lstat(const char *__restrict path, struct stat *__restrict st) noexcept
{
	lstat_calls++;
	int r = fstatat(AT_FDCWD, path, st, AT_SYMLINK_NOFOLLOW);
	if (r == 0)
		st->st_ino ^= 1;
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
	std::printf("%s %d\n", pfh != nullptr ? "ok" : strerrorname_np(errno), lstat_calls);
	return 0;
}
