// Writing a whole buffer to a descriptor that may be a pipe, a terminal or
// a file on a disk that fills.
#pragma once

#include <cstddef>

// Writes all len bytes, going on after an interrupted or short write, and
// waiting for room when the descriptor is non-blocking and full.  Returns
// the number of bytes written: len, or less when a write failed, with
// errno telling why.
std::size_t write_all(int fd, const void *data, std::size_t len);
