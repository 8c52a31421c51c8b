/*
 * Turns a program's name, or a path within the source tree, into a path the tests can use.
 */
#include "support/tools.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace kt {

std::string find_program(const std::string &name)
{
	const char *path = std::getenv("PATH");
	std::istringstream dirs(std::string(path != nullptr ? path : "") + ":/usr/sbin:/sbin");
	std::string dir;
	while (std::getline(dirs, dir, ':')) {
		// An empty entry, which a shell takes as the current directory, is skipped.
		if (dir.empty())
			continue;
		std::string candidate = dir + "/" + name;
		if (access(candidate.c_str(), X_OK) == 0)
			return candidate;
	}
	return "";
}

std::string source_file(const std::string &relative)
{
	return std::string(KESTUL_SOURCE_DIR) + "/" + relative;
}

} // namespace kt
