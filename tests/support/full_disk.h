// A file system with no room left, for the tests of a full disk.
#pragma once

#include <string>

namespace kt {

// Fills the file system that holds dir, through a file named filler there,
// to the last byte.  True when it ended full (ENOSPC).
bool fill_up(const std::string &dir);

} // namespace kt
