// What /proc tells of a process: the readers every test shares.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kt {

// The value of one "Name:\tvalue" line of /proc/PID/status; "" if missing.
std::string proc_status_field(pid_t pid, const std::string &name);

// The fields of /proc/PID/stat after the command name, so that [0] is the
// state (field 3) and [1] the parent id; empty if the process is gone.
std::vector<std::string> proc_stat_fields(pid_t pid);

// The parent id; 0 if the process is gone.
pid_t proc_parent(pid_t pid);

// User plus system time in clock ticks; -1 if the process is gone.
long proc_cpu_ticks(pid_t pid);

// /proc/PID/cmdline with its trailing NULs dropped.
std::string proc_cmdline(pid_t pid);

// The children of every thread of pid.  A subreaper's orphans are handed to
// one of its threads, not always the one that spawned the others.
std::vector<pid_t> proc_children(pid_t pid);

// Every process below root, children first.
std::vector<pid_t> proc_descendants(pid_t root);

// A signal set as /proc/PID/status shows it, and whether sig is in one.
std::string sigset_hex(const std::vector<int> &sigs);
bool in_sigset(const std::string &hex, int sig);

} // namespace kt
