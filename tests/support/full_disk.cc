/*
 * Makes a full disk out of a tmpfs that only the calling process and its descendants see:
 * full_tmpfs() mounts it, fill_up() writes a filler until the kernel refuses, and shortening the
 * filler gives back the room asked for.
 */
#include "support/full_disk.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "support/fake_users.h"

namespace kt {

bool fill_up(const std::string &dir)
{
	FILE *f = std::fopen((dir + "/filler").c_str(), "w");
	if (f == nullptr)
		return false;
	// Without a buffer each fwrite reaches the kernel at once, so ENOSPC shows up in the write
	// that hit it.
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

bool full_tmpfs(const std::string &dir, std::size_t size, std::size_t room)
{
	const std::string options = "size=" + std::to_string(size) + ",mode=0755";
	if (!enter_private_mount_namespace() ||
	    mount("kestul-full", dir.c_str(), "tmpfs", 0, options.c_str()) != 0 || !fill_up(dir))
		return false;
	if (room == 0)
		return true;
	const std::string filler = dir + "/filler";
	// The size check keeps the new length from going negative when room exceeds the filler.
	struct stat st;
	return stat(filler.c_str(), &st) == 0 && static_cast<std::size_t>(st.st_size) >= room &&
	       truncate(filler.c_str(), st.st_size - static_cast<off_t>(room)) == 0;
}

} // namespace kt
