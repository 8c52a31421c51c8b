// Exclusive, locked pidfiles.
#pragma once

#include <sys/types.h>

struct pidfh;

// Creates or opens path with the creation mode and takes an exclusive lock
// on it, held for as long as the handle or a copy inherited through fork is
// open.  The descriptor is close-on-exec.  Once locked the file is emptied;
// an existing file keeps its mode.  The directory parts are walked once, as
// open_parent_directory does (platform/safe_open.h), and the handle keeps
// that directory: the file is opened, checked and at the end removed in it,
// whatever is renamed or replaced above it meanwhile.  The last component is
// never followed and the open never blocks: what is found there must be a
// SAFE_PIDFILE file (unsafe_file_reason), else it is left untouched.
// Returns the handle, freed by pidfile_remove or pidfile_close, or null with
// errno set:
//   EEXIST  another live process holds the lock; *otherpid (when not null)
//           is the pid it wrote, 0 if none after a short wait (the holder
//           may be between two runs of its child)
//   EPERM   a link on the way or the file at the end is refused
//           (unsafe_path_reason says why); the file is left as found
//   EISDIR  path ends in "/", "." or ".."
//   ESTALE  path kept naming another file than the one locked (a file
//           system that never settles)
//   other   as open(2), flock(2) or ftruncate(2) set it
struct pidfh *pidfile_open(const char *path, mode_t mode, pid_t *otherpid);

// Replaces the content with the caller's process id and a newline; works
// through a handle inherited by a forked child.  A null handle does nothing
// and returns 0.  Returns -1 with errno on error.
int pidfile_write(struct pidfh *pfh);

// Empties the file, which then names no process (the child pidfile between
// two runs); the lock and the file stay.  A null handle does nothing and
// returns 0.  Returns -1 with errno on error.
int pidfile_truncate(struct pidfh *pfh);

// Removes the file (unless its name in the directory held names another
// file by now), closes it and frees the handle.  A null handle does nothing
// and returns 0.  May change errno.  Meant for one process of those sharing
// the handle: a forked child that removed the file would take it from under
// its parent.
int pidfile_remove(struct pidfh *pfh);

// Closes the file without removing it and frees the handle; the lock lasts
// while copies inherited through fork remain open.  A null handle does
// nothing and returns 0.
int pidfile_close(struct pidfh *pfh);

// The open pidfile's descriptor, or -1 (errno EINVAL) for a null handle.
int pidfile_fileno(const struct pidfh *pfh);
