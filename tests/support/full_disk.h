// A file system with no room left, for the tests of a full disk.
#pragma once

#include <cstddef>
#include <string>

namespace kt {

// Fills the file system that holds dir, through a file named filler there,
// to the last byte.  True when it ended full (ENOSPC).
bool fill_up(const std::string &dir);

// For a process of its own (a harness's before_exec): enters a private
// mount namespace, mounts a tmpfs of size bytes on dir, fills it up and
// then frees room bytes of the filler again.  What the process starts
// inherits the namespace; from outside, the mount is reached through
// /proc/PID/root of one of them.  True when every step succeeded.
bool full_tmpfs(const std::string &dir, std::size_t size, std::size_t room = 0);

} // namespace kt
