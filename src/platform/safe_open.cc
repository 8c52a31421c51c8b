#include "platform/safe_open.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// As many as a sane chain of an admin's links needs, far fewer than the
// kernel allows.
constexpr int MAX_LINKS_FOLLOWED = 8;

// O_NONBLOCK: a FIFO without a reader fails at once instead of stalling the
// open, a FIFO with one is refused once fstat tells what it is.  O_NOCTTY:
// after setsid, opening a terminal would otherwise make it ours.
constexpr int OUTPUT_FLAGS = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW;

constexpr int DIR_FLAGS = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool
owned_by_us_or_root(const struct stat *st)
{
	return st->st_uid == 0 || st->st_uid == geteuid();
}

// A walk along a path one component at a time, so that every symlink met
// on the way, in a directory part as much as at the end, is judged before
// it is followed.
struct path_walk {
	int dir;             // where the next component is looked up
	char rest[PATH_MAX]; // what is left to walk
	int links;           // symlinks followed so far
};

void
walk_enter(struct path_walk *w, int dir)
{
	if (w->dir >= 0)
		close(w->dir);
	w->dir = dir;
}

// Goes on with path, then after (when not null), relative to the walk's
// directory, or from the root directory when path is absolute.
int
walk_restart(struct path_walk *w, const char *path, const char *after)
{
	char joined[PATH_MAX];
	int n = after != nullptr ? std::snprintf(joined, sizeof(joined), "%s/%s", path, after)
	                         : std::snprintf(joined, sizeof(joined), "%s", path);
	if (n < 0 || n >= PATH_MAX) {
		errno = ENAMETOOLONG;
		return -1;
	}
	if (joined[0] == '/') {
		walk_enter(w, open("/", DIR_FLAGS));
		if (w->dir < 0)
			return -1;
	}
	std::memcpy(w->rest, joined, static_cast<std::size_t>(n) + 1);
	return 0;
}

// Reads the symlink name in dir into target (PATH_MAX bytes) when its owner
// may be trusted.  The link is looked at and read through one descriptor,
// so it cannot be swapped for another between the check and the read.
int
read_trusted_link(int dir, const char *name, char *target, const char **refusal)
{
	int link = openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
	if (link < 0)
		return -1;
	int r = -1;
	struct stat st;
	if (fstat(link, &st) != 0) {
		// errno says why
	} else if (!S_ISLNK(st.st_mode)) {
		errno = ENOTDIR; // a file where a directory was meant
	} else if ((*refusal = unsafe_file_reason(&st, SAFE_OUTPUT)) != nullptr) {
		errno = EPERM;
	} else {
		ssize_t n = readlinkat(link, "", target, PATH_MAX);
		if (n >= PATH_MAX)
			errno = ENAMETOOLONG;
		else if (n >= 0) {
			target[n] = '\0';
			r = 0;
		}
	}
	int saved = errno;
	close(link);
	errno = saved;
	return r;
}

// Takes the walk through the symlink name in its directory, when the link
// may be trusted, with after (when not null) still to walk beyond it.
int
walk_through_link(struct path_walk *w, const char *name, const char *after, const char **refusal)
{
	char target[PATH_MAX];
	if (w->links == MAX_LINKS_FOLLOWED) {
		errno = ELOOP;
		return -1;
	}
	if (read_trusted_link(w->dir, name, target, refusal) != 0)
		return -1;
	w->links++;
	return walk_restart(w, target, after);
}

// Walks every directory part that is left; returns the last component,
// to be looked up in w->dir, or null with errno set.
const char *
walk_to_last(struct path_walk *w, const char **refusal)
{
	for (;;) {
		char *name = w->rest;
		while (*name == '/')
			name++;
		char *slash = std::strchr(name, '/');
		if (slash == nullptr)
			return name;
		*slash = '\0';
		const char *after = slash + 1;
		int next = openat(w->dir, name, DIR_FLAGS);
		if (next >= 0) {
			walk_enter(w, next);
			std::memmove(w->rest, after, std::strlen(after) + 1);
			continue;
		}
		// O_PATH opens a symlink itself, and O_DIRECTORY then refuses it.
		if (errno != ENOTDIR && errno != ELOOP)
			return nullptr;
		if (walk_through_link(w, name, after, refusal) != 0)
			return nullptr;
	}
}

// Walks to the directory of path's last component: the walk's directory
// is then a descriptor of its own, never AT_FDCWD, and the last component
// is returned, or null with errno set.
const char *
walk_to_parent(struct path_walk *w, const char *path, const char **refusal)
{
	w->dir = AT_FDCWD;
	w->links = 0;
	if (walk_restart(w, path, nullptr) != 0)
		return nullptr;
	const char *name = walk_to_last(w, refusal);
	if (name == nullptr)
		return nullptr;
	if (w->dir == AT_FDCWD) {
		walk_enter(w, open(".", DIR_FLAGS));
		if (w->dir < 0)
			return nullptr;
	}
	return name;
}

// What a symlink whose target the walk by names found missing leads to.
// The links of /proc (/dev/stdout, /proc/self/fd/N) lead the kernel to an
// open file that no path names: a pipe, a socket, a deleted file.
// linked is what the kernel found following the link, or null.
const char *
missing_target_reason(const struct stat *linked)
{
	if (linked == nullptr)
		return "a symbolic link to a missing file (none is created through a link)";
	if (S_ISFIFO(linked->st_mode))
		return "a pipe";
	if (S_ISSOCK(linked->st_mode))
		return "a socket";
	if (linked->st_nlink == 0)
		return "a deleted file";
	return "a symbolic link to a file that no path names";
}

// After a failed open of name in dir: a refusal when what is there is not
// to be written to (a directory, a FIFO without a reader, a socket), so the
// message says so rather than "Is a directory" or "No such device".
// linked as for missing_target_reason, when a symlink was followed.
const char *
refusal_after_failure(int dir, const char *name, bool through_link, const struct stat *linked)
{
	if (through_link && errno == ENOENT)
		return missing_target_reason(linked);
	struct stat st;
	int saved = errno;
	const char *why = nullptr;
	if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISLNK(st.st_mode))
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
		if (!owned_by_us_or_root(st))
			return "a symbolic link owned by another user";
		// A second name of root's link, made where protected_hardlinks
		// is off, keeps root as its owner, and its relative target is
		// then taken from the other user's directory.
		if (st->st_nlink > 1)
			return "a symbolic link with more than one link";
		return nullptr;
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
	int saved = errno;
	char name[NAME_MAX + 1];
	const char *why = nullptr;
	int dir = open_parent_directory(path, name, &why);
	if (dir >= 0) {
		struct stat st;
		if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0)
			why = unsafe_file_reason(&st, kind);
		close(dir);
	}
	errno = saved;
	return why;
}

int
open_parent_directory(const char *path, char *name, const char **refusal)
{
	const char *why = nullptr;
	struct path_walk w;
	const char *last = walk_to_parent(&w, path, &why);
	int dir = -1;
	if (last == nullptr) {
		// errno says why
	} else if (*last == '\0' || std::strcmp(last, ".") == 0 || std::strcmp(last, "..") == 0) {
		errno = EISDIR;
	} else if (std::strlen(last) > NAME_MAX) {
		errno = ENAMETOOLONG;
	} else {
		std::strcpy(name, last);
		dir = w.dir;
		w.dir = -1;
	}
	int saved = errno;
	walk_enter(&w, -1);
	if (refusal != nullptr)
		*refusal = why;
	errno = saved;
	return dir;
}

int
open_output_path(const char *path, mode_t mode, const char **refusal)
{
	const char *why = nullptr;
	struct path_walk w;
	bool through_link = false;
	struct stat linked;
	bool linked_known = false;
	int fd = -1;

	w.dir = AT_FDCWD;
	w.links = 0;
	if (walk_restart(&w, path, nullptr) != 0)
		goto done;
	for (;;) {
		const char *name = walk_to_last(&w, &why);
		if (name == nullptr)
			goto done;
		// Created only where the name itself is no symlink: with
		// O_NOFOLLOW, O_CREAT fails on one, dangling or not.
		fd = openat(w.dir, name, OUTPUT_FLAGS | (through_link ? 0 : O_CREAT), mode);
		if (fd >= 0)
			break;
		if (errno != ELOOP) {
			if ((why = refusal_after_failure(w.dir, name, through_link,
			                                 linked_known ? &linked : nullptr)) != nullptr)
				errno = EPERM;
			goto done;
		}
		through_link = true;
		// Only looked at, for the reason should the walk find nothing.
		linked_known = fstatat(w.dir, name, &linked, 0) == 0;
		if (walk_through_link(&w, name, nullptr, &why) != 0)
			goto done;
	}

	struct stat st;
	// Left non-blocking: the relay writes its own output file without
	// waiting, a terminal that is held included.
	if (fstat(fd, &st) != 0 || (why = unsafe_file_reason(&st, SAFE_OUTPUT)) != nullptr) {
		if (why != nullptr)
			errno = EPERM;
		int saved = errno;
		close(fd);
		errno = saved;
		fd = -1;
	}

done:
	int saved = errno;
	walk_enter(&w, -1);
	if (refusal != nullptr)
		*refusal = why;
	errno = saved;
	return fd;
}
