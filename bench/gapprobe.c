/* The child of the restart-gap benchmark: notes when it started and when it
 * is about to exit, then exits at once.
 *
 *   gapprobe LOG
 *
 * Appends one line "START_NS EXIT_NS" (CLOCK_MONOTONIC) to LOG.  Installed
 * as a service directory's run program (invoked as "run"), it writes to
 * ./gap.log whatever its arguments: s6-supervise passes the directory.
 * With GAPPROBE_HOLD_MS in the environment it runs that long before it
 * notes its exit.  Linked statically, so its start is as close to the exec
 * as it can be. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static long long
now_ns(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

int
main(int argc, char **argv)
{
	long long start = now_ns();
	const char *slash = strrchr(argv[0], '/');
	const char *name = slash != NULL ? slash + 1 : argv[0];
	const char *log = strcmp(name, "run") == 0 || argc < 2 ? "gap.log" : argv[1];
	int fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
	char line[64];
	const char *hold = getenv("GAPPROBE_HOLD_MS");
	if (fd == -1)
		return 1;
	if (hold != NULL) {
		long ms = atol(hold);
		struct timespec ts = { ms / 1000, ms % 1000 * 1000000L };
		nanosleep(&ts, NULL);
	}
	int len = snprintf(line, sizeof(line), "%lld %lld\n", start, now_ns());
	(void)!write(fd, line, (size_t)len);
	return 0;
}
