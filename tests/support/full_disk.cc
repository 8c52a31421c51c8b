#include "support/full_disk.h"

#include <cerrno>
#include <cstdio>

namespace kt {

bool fill_up(const std::string &dir)
{
	FILE *f = std::fopen((dir + "/filler").c_str(), "w");
	if (f == nullptr)
		return false;
	std::setvbuf(f, nullptr, _IONBF, 0);
	static const char block[4096] = {};
	while (std::fwrite(block, 1, sizeof(block), f) == sizeof(block))
		;
	// Whatever is left is less than a block: one byte at a time.
	while (std::fwrite(block, 1, 1, f) == 1)
		;
	bool full = errno == ENOSPC;
	std::fclose(f);
	return full;
}

} // namespace kt
