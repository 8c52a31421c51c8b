/* Writes a deterministic stream of lines for the relay benchmarks.
 *
 *   gen short|long|huge|16k BYTES [each|lockstep]
 *
 * Lines are 64, 1024, 10000 or 16384 bytes long; each one starts with its number
 * in 16 hex digits, so a lost, doubled or reordered line shows in a byte
 * for byte comparison.  The stream holds as many whole lines as fit in
 * BYTES.  By default it goes out in writes of 1 MiB; with "each", one
 * write per line; with "lockstep", one write per line, each one only once
 * the reader has taken the one before from the pipe. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#define CHUNK (1 << 20)

static void
write_all(const char *p, size_t len)
{
	while (len > 0) {
		ssize_t n = write(STDOUT_FILENO, p, len);
		if (n == -1) {
			if (errno == EINTR)
				continue;
			perror("gen: write");
			exit(1);
		}
		p += n;
		len -= (size_t)n;
	}
}

static size_t
line_length(const char *kind)
{
	if (strcmp(kind, "short") == 0)
		return 64;
	if (strcmp(kind, "long") == 0)
		return 1024;
	if (strcmp(kind, "huge") == 0)
		return 10000;
	if (strcmp(kind, "16k") == 0)
		return 16384;
	fprintf(stderr, "gen: unknown kind %s\n", kind);
	exit(2);
}

int
main(int argc, char **argv)
{
	static const char hex[] = "0123456789abcdef";
	static char filler[26 + 16384];
	if (argc < 3) {
		fprintf(stderr, "usage: gen short|long|huge|16k BYTES [each|lockstep]\n");
		return 2;
	}
	size_t len = line_length(argv[1]);
	unsigned long long total = strtoull(argv[2], NULL, 10);
	int lockstep = argc > 3 && strcmp(argv[3], "lockstep") == 0;
	int each = lockstep || (argc > 3 && strcmp(argv[3], "each") == 0);
	unsigned long long lines = total / len;

	for (size_t i = 0; i < sizeof(filler); i++)
		filler[i] = (char)('a' + i % 26);

	size_t cap = each ? len : CHUNK + len;
	char *buf = malloc(cap);
	size_t used = 0;
	if (buf == NULL)
		return 1;
	for (unsigned long long n = 0; n < lines; n++) {
		char *line = buf + used;
		unsigned long long v = n;
		for (int d = 15; d >= 0; d--, v >>= 4)
			line[d] = hex[v & 15];
		line[16] = ' ';
		memcpy(line + 17, filler + n % 26, len - 18);
		line[len - 1] = '\n';
		used += len;
		if (each || used >= CHUNK) {
			size_t out = each ? used : CHUNK;
			write_all(buf, out);
			for (int queued = 1; lockstep && queued > 0;)
				if (ioctl(STDOUT_FILENO, FIONREAD, &queued) == -1)
					lockstep = 0;
				else if (queued > 0)
					sched_yield();
			memmove(buf, buf + out, used - out);
			used -= out;
		}
	}
	write_all(buf, used);
	return 0;
}
