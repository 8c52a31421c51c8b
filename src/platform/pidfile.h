// Exclusive, locked pidfiles.
#pragma once

#include <sys/types.h>

struct pidfh;

// Creates or opens path with the creation mode and takes an exclusive lock
// on it, held for as long as the handle or a copy inherited through fork is
// open.  The descriptor is close-on-exec.  Once locked the file is emptied;
// an existing file keeps its mode.  The last component of path is never
// followed and the open never blocks: what is found there must be a regular
// file with one link owned by the effective user (see unsafe_file_reason in
// platform/safe_open.h), else it is left untouched and the open fails with
// EPERM.  Returns null with errno set on failure; ESTALE when path and the
// opened file kept disagreeing (a file system that never settles);
// EEXIST means another live process holds the file, and then
// *otherpid (when not null) is that process's id, read from the file (0 if
// the file still names no pid after a short wait; the holder may be
// between two runs of its child).  The handle is freed by pidfile_remove or
// pidfile_close.
struct pidfh *pidfile_open(const char *path, mode_t mode, pid_t *otherpid);

// Replaces the content with the caller's process id and a newline; works
// through a handle inherited by a forked child.  A null handle does nothing
// and returns 0.  Returns -1 with errno on error.
int pidfile_write(struct pidfh *pfh);

// Removes the file (unless the path names another file by now), closes it
// and frees the handle.  A null handle does nothing and returns 0.  May
// change errno.  Meant for one process of those sharing the handle: a forked
// child that removed the file would take it from under its parent.
int pidfile_remove(struct pidfh *pfh);

// Closes the file without removing it and frees the handle; the lock lasts
// while copies inherited through fork remain open.  A null handle does
// nothing and returns 0.
int pidfile_close(struct pidfh *pfh);

// The open pidfile's descriptor, or -1 (errno EINVAL) for a null handle.
int pidfile_fileno(const struct pidfh *pfh);
