// flood SEED BYTES [REPORT [STOP]]
//
// Writes the first BYTES bytes of the flood stream of SEED (see
// support/flood_stream.h) to standard output as fast as it can, in writes
// of varying size up to 64 KiB.  With STOP it ends early, after a whole
// write, once the file STOP exists (looked for about every MiB).  With
// REPORT it then writes the number of bytes written and a newline there,
// under a temporary name renamed into place, so a reader sees all of it.
#include <err.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "support/flood_stream.h"

namespace {

constexpr std::size_t MAX_WRITE = 64 * 1024;
constexpr std::uint64_t STOP_EVERY = 1 << 20;

void write_all(const unsigned char *p, std::size_t len)
{
	while (len > 0) {
		ssize_t n = write(STDOUT_FILENO, p, len);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			err(1, "write");
		}
		p += n;
		len -= static_cast<std::size_t>(n);
	}
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 3 || argc > 5)
		errx(2, "usage: flood seed bytes [report [stop]]");
	std::uint64_t seed = std::strtoull(argv[1], nullptr, 0);
	std::uint64_t total = std::strtoull(argv[2], nullptr, 0);
	const char *report = argc > 3 ? argv[3] : nullptr;
	const char *stop = argc > 4 ? argv[4] : nullptr;

	kt::FloodStream stream(seed);
	// The sizes of the writes come from a generator of their own, so they
	// do not change the bytes; one in four is small.
	std::mt19937_64 sizes(seed);
	static unsigned char buf[MAX_WRITE];
	std::uint64_t done = 0, next_look = STOP_EVERY;
	while (done < total) {
		std::size_t len = 1 + sizes() % (sizes() % 4 == 0 ? 256 : MAX_WRITE);
		if (len > total - done)
			len = static_cast<std::size_t>(total - done);
		stream.next(buf, len);
		write_all(buf, len);
		done += len;
		if (stop != nullptr && done >= next_look) {
			struct stat st;
			if (stat(stop, &st) == 0)
				break;
			next_look = done + STOP_EVERY;
		}
	}
	if (report != nullptr) {
		std::string tmp = std::string(report) + ".tmp";
		FILE *f = std::fopen(tmp.c_str(), "w");
		if (f == nullptr || std::fprintf(f, "%llu\n", static_cast<unsigned long long>(done)) < 0 ||
		    std::fclose(f) != 0 || std::rename(tmp.c_str(), report) != 0)
			err(1, "%s", report);
	}
	return 0;
}
