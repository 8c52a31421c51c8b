#include "platform/safe_open.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// As many as a sane chain of an admin's links needs, far fewer than the
// kernel allows.
constexpr int MAX_LINKS_FOLLOWED = 8;

// O_NONBLOCK: a FIFO without a reader fails at once instead of stalling the
// open, a FIFO with one is refused once fstat tells what it is.  O_NOCTTY:
// after setsid, opening a terminal would otherwise make it ours.
constexpr int OUTPUT_FLAGS = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW;

bool
owned_by_us_or_root(const struct stat *st)
{
	return st->st_uid == 0 || st->st_uid == geteuid();
}

// Cuts name at its last slash and replaces *dir (closing it unless it is
// AT_FDCWD) by the directory part, opened relative to *dir.  Returns the
// last component, or null with errno set (and *dir -1).
const char *
enter_parent(int *dir, char *name)
{
	char *slash = std::strrchr(name, '/');
	if (slash == nullptr)
		return name;
	*slash = '\0';
	int parent = openat(*dir, slash == name ? "/" : name, O_PATH | O_DIRECTORY | O_CLOEXEC);
	int saved = errno;
	if (*dir != AT_FDCWD)
		close(*dir);
	*dir = parent;
	errno = saved;
	return parent < 0 ? nullptr : slash + 1;
}

// Reads the symlink base in dir into name (PATH_MAX bytes) when its owner
// may be trusted.  The link is looked at and read through one descriptor,
// so it cannot be swapped for another between the check and the read.
int
read_trusted_link(int dir, const char *base, char *name, const char **refusal)
{
	int link = openat(dir, base, O_PATH | O_NOFOLLOW | O_CLOEXEC);
	if (link < 0)
		return -1;
	int r = -1;
	struct stat st;
	if (fstat(link, &st) != 0) {
		// errno says why
	} else if (!S_ISLNK(st.st_mode)) {
		errno = ELOOP; // the loop is among the directories
	} else if ((*refusal = unsafe_file_reason(&st, SAFE_OUTPUT)) != nullptr) {
		errno = EPERM;
	} else {
		ssize_t n = readlinkat(link, "", name, PATH_MAX);
		if (n >= PATH_MAX)
			errno = ENAMETOOLONG;
		else if (n >= 0) {
			name[n] = '\0';
			r = 0;
		}
	}
	int saved = errno;
	close(link);
	errno = saved;
	return r;
}

// After a failed open of base in dir: a refusal when what is there is not
// to be written to (a directory, a FIFO without a reader, a socket), so the
// message says so rather than "Is a directory" or "No such device".
const char *
refusal_after_failure(int dir, const char *base, int links_followed)
{
	if (links_followed > 0 && errno == ENOENT)
		return "a symbolic link to a missing file (none is created through a link)";
	struct stat st;
	int saved = errno;
	const char *why = nullptr;
	if (fstatat(dir, base, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISLNK(st.st_mode))
		why = unsafe_file_reason(&st, SAFE_OUTPUT);
	errno = saved;
	return why;
}

} // namespace

const char *
unsafe_file_reason(const struct stat *st, enum safe_file_kind kind)
{
	if (S_ISLNK(st->st_mode)) {
		if (kind == SAFE_PIDFILE)
			return "a symbolic link";
		// Someone who may write the directory but not the target would
		// otherwise choose which file root writes to.
		return owned_by_us_or_root(st) ? nullptr : "a symbolic link owned by another user";
	}
	if (kind == SAFE_PIDFILE) {
		if (!S_ISREG(st->st_mode))
			return "something other than a regular file";
		// Whoever owns it could rewrite the pid that an init script
		// later sends signals to.
		if (st->st_uid != geteuid())
			return "a file owned by another user";
	} else {
		if (!S_ISREG(st->st_mode) && !S_ISCHR(st->st_mode))
			return "something other than a regular file or a character device";
		if (st->st_mode & (S_ISUID | S_ISGID))
			return "a set-user-ID or set-group-ID file";
	}
	// A second name for a file is how a file elsewhere is made to look
	// like the one meant.
	if (S_ISREG(st->st_mode) && st->st_nlink > 1)
		return "a file with more than one link";
	return nullptr;
}

const char *
unsafe_path_reason(const char *path, enum safe_file_kind kind)
{
	struct stat st;
	int saved = errno;
	const char *why = lstat(path, &st) == 0 ? unsafe_file_reason(&st, kind) : nullptr;
	errno = saved;
	return why;
}

int
open_output_path(const char *path, mode_t mode, const char **refusal)
{
	const char *why = nullptr;
	char name[PATH_MAX];
	int dir = AT_FDCWD;
	int fd = -1;

	if (std::strlen(path) >= sizeof(name)) {
		errno = ENAMETOOLONG;
		goto done;
	}
	std::strcpy(name, path);
	for (int links = 0;; links++) {
		const char *base = enter_parent(&dir, name);
		if (base == nullptr)
			goto done;
		// Created only where the name is no symlink: with O_NOFOLLOW
		// O_CREAT fails on one, dangling or not.
		fd = openat(dir, base, OUTPUT_FLAGS | (links == 0 ? O_CREAT : 0), mode);
		if (fd >= 0)
			break;
		if (errno != ELOOP) {
			if ((why = refusal_after_failure(dir, base, links)) != nullptr)
				errno = EPERM;
			goto done;
		}
		if (links == MAX_LINKS_FOLLOWED || read_trusted_link(dir, base, name, &why) != 0)
			goto done;
	}

	struct stat st;
	if (fstat(fd, &st) != 0 || (why = unsafe_file_reason(&st, SAFE_OUTPUT)) != nullptr ||
	    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
		if (why != nullptr)
			errno = EPERM;
		int saved = errno;
		close(fd);
		errno = saved;
		fd = -1;
	}

done:
	int saved = errno;
	if (dir >= 0)
		close(dir);
	if (refusal != nullptr)
		*refusal = why;
	errno = saved;
	return fd;
}

// The pidfiles are removed at the end of the run and the output file is
// reopened on SIGHUP, possibly after daemon(3) has changed to the root
// directory: a relative name would then miss them.
char *
absolute_path(const char *path)
{
	if (path[0] == '/')
		return strdup(path);
	char *cwd = getcwd(nullptr, 0);
	if (cwd == nullptr)
		return nullptr;
	char *full = nullptr;
	if (asprintf(&full, "%s/%s", cwd, path) < 0)
		full = nullptr;
	std::free(cwd);
	return full;
}
