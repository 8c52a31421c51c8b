// What the system tells of a process group.
#pragma once

#include <sys/types.h>

// The number of processes in the group pgid now, from /proc; 0 when none
// is found or /proc cannot be read.  A snapshot: members may come and go.
int count_group_members(pid_t pgid);
