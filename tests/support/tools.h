// Looking for the system tools that some tests drive (mandoc, bash,
// logrotate, dpkg-deb, ...), so that those tests can skip with a reason when
// a tool is missing.
#pragma once

#include <string>

namespace kt {

// Full path of the executable NAME found along PATH (also in /usr/sbin and
// /sbin, where administrator tools live but an ordinary user's PATH may not
// look), or "" when there is none.
std::string find_program(const std::string &name);

// The source tree's copy of a file shipped with kestul, e.g.
// source_file("man/kestul.8").
std::string source_file(const std::string &relative);

} // namespace kt
