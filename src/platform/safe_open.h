// Opening files in directories that someone else may write to, as a root
// daemon must: nothing planted there (a symlink, a FIFO, a hard link) may
// turn kestul's writes against another file, or stall it in open.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

// What kestul opens a file as.  What each kind accepts; anything else is
// refused, and unsafe_file_reason says why:
//   SAFE_PIDFILE  at the end: a regular file with one link, owned by the
//                 effective user; never a symlink
//   SAFE_OUTPUT   at the end: a regular file with one link and no set-user-ID
//                 or set-group-ID bit, or a character device
//   either        a symlink at the end (SAFE_OUTPUT only) or in a directory
//                 part: one with a single link, owned by root or by the
//                 effective user, whose target is then judged the same way
enum safe_file_kind {
	SAFE_PIDFILE,
	SAFE_OUTPUT,
};

// Why the file st describes (from lstat or fstat) may not be used as kind,
// or null when it may, by the table above.  The text reads after
// "refusing ".
const char *unsafe_file_reason(const struct stat *st, enum safe_file_kind kind);

// Why what path names now (the directory parts walked as by
// open_parent_directory, the last component not followed) may not be used
// as kind, or null when it may or cannot be looked at.  For a diagnostic
// after a failed open only: the answer may be stale by the time it is read.
const char *unsafe_path_reason(const char *path, enum safe_file_kind kind);

// Reaches the directory that holds path's last component the way
// open_output_path does: one component at a time from the working
// directory (or / for an absolute path), a symlink on the way followed only
// when unsafe_file_reason accepts it as SAFE_OUTPUT.  The last component is
// not looked at.  Returns an O_PATH descriptor of that directory,
// close-on-exec, for the dirfd of openat, fstatat, unlinkat and renameat;
// it keeps naming the same directory whatever is renamed or replaced on the
// way afterwards, and after a change of working directory.  The last
// component goes to name (NAME_MAX + 1 bytes).  Returns -1 with errno set
// on failure: EISDIR when path names no file in a directory (it ends in
// "/", ".", ".."), EPERM on a refusal, and then *refusal (when not null)
// says why; otherwise *refusal is set to null.
int open_parent_directory(const char *path, char *name, const char **refusal);

// Opens path for appending without ever blocking, creating it with mode
// when it is missing; follows a symlink, in a directory part or at the end,
// only when unsafe_file_reason accepts it, never creates a file through one
// at the end, and refuses what it finds when that is not a SAFE_OUTPUT
// file.  The descriptor is close-on-exec, non-blocking (a write to a full
// terminal fails with EAGAIN instead of waiting), and never becomes a
// controlling terminal.  Returns it, or -1 with errno set; on a refusal
// errno is EPERM and *refusal (when not null) says why, otherwise *refusal
// is set to null.
int open_output_path(const char *path, mode_t mode, const char **refusal);
