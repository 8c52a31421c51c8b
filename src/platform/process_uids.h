// Whom another process runs as, from /proc: the one file that tells it
// without privileges, also of a process that has lost its "dumpable" flag
// by changing its user (/proc/PID itself then belongs to root).
#pragma once

#include <sys/types.h>

// The real and effective user of pid, also while it is a zombie not yet
// collected.  Returns 0, or -1 with errno set (ESRCH once it is gone).
// Never blocks: procfs answers from the kernel.
int process_uids(pid_t pid, uid_t *real, uid_t *effective);
