// numbered_lines SECS
//
// A service that never stops by itself: writes "line 0\n", "line 1\n", ...
// to standard output, one write(2) each so that no line is ever torn, one
// every SECS seconds (fractions allowed).  Ends on SIGTERM, by its default
// action.
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

int
main(int argc, char **argv)
{
	if (argc != 2) {
		std::fprintf(stderr, "usage: numbered_lines SECS\n");
		return 2;
	}
	double every = std::atof(argv[1]);
	struct timespec pause;
	pause.tv_sec = static_cast<time_t>(every);
	pause.tv_nsec = static_cast<long>((every - std::floor(every)) * 1e9);
	for (unsigned long n = 0;; n++) {
		char line[32];
		int len = std::snprintf(line, sizeof(line), "line %lu\n", n);
		if (write(STDOUT_FILENO, line, len) != len)
			return 1;
		nanosleep(&pause, nullptr);
	}
}
