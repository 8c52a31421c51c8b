/* The benchmark's own log service: a datagram socket that takes syslog
 * messages and keeps what they carry.
 *
 *   sysrecv SOCKET OUT [newline]
 *
 * Binds SOCKET, prints "ready" and receives until SIGTERM, then takes what
 * is still queued and exits.  Each message loses its header (everything up
 * to the first ": " after the priority) and its body is appended to OUT;
 * with "newline", a body that does not end in one gets a newline, for
 * senders that send one line a message without it.  At the end it prints
 * "DATAGRAMS BYTES FIRST_NS LAST_NS" (CLOCK_MONOTONIC of the first and the
 * last message). */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

static volatile sig_atomic_t stopping;

static void
on_term(int sig)
{
	(void)sig;
	stopping = 1;
}

static long long
now_ns(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static char obuf[1 << 20];
static size_t oused;
static int out_fd;

static void
flush_out(void)
{
	size_t off = 0;
	while (off < oused) {
		ssize_t n = write(out_fd, obuf + off, oused - off);
		if (n == -1) {
			if (errno == EINTR)
				continue;
			perror("sysrecv: write");
			exit(1);
		}
		off += (size_t)n;
	}
	oused = 0;
}

static void
keep(const char *p, size_t len)
{
	if (oused + len > sizeof(obuf))
		flush_out();
	memcpy(obuf + oused, p, len);
	oused += len;
}

int
main(int argc, char **argv)
{
	static char msg[65536];
	struct sockaddr_un sun;
	struct sigaction sa;
	struct timeval tv = { 0, 50000 };
	int rcvbuf = 8 << 20;
	unsigned long long datagrams = 0, bytes = 0;
	long long first = 0, last = 0;

	if (argc < 3) {
		fprintf(stderr, "usage: sysrecv SOCKET OUT [newline]\n");
		return 2;
	}
	int add_newline = argc > 3 && strcmp(argv[3], "newline") == 0;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_term;
	sigaction(SIGTERM, &sa, NULL);

	out_fd = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
	int s = socket(AF_UNIX, SOCK_DGRAM, 0);
	if (out_fd == -1 || s == -1) {
		perror("sysrecv");
		return 1;
	}
	memset(&sun, 0, sizeof(sun));
	sun.sun_family = AF_UNIX;
	snprintf(sun.sun_path, sizeof(sun.sun_path), "%s", argv[1]);
	unlink(argv[1]);
	if (bind(s, (struct sockaddr *)&sun, sizeof(sun)) == -1) {
		perror("sysrecv: bind");
		return 1;
	}
	setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof(rcvbuf));
	setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
	printf("ready\n");
	fflush(stdout);

	for (;;) {
		ssize_t n = recv(s, msg, sizeof(msg), stopping ? MSG_DONTWAIT : 0);
		if (n == -1) {
			if (errno == EINTR || (!stopping && (errno == EAGAIN || errno == EWOULDBLOCK)))
				continue;
			if (stopping && (errno == EAGAIN || errno == EWOULDBLOCK))
				break;
			perror("sysrecv: recv");
			return 1;
		}
		last = now_ns();
		if (datagrams++ == 0)
			first = last;
		bytes += (size_t)n;
		char *body = msg;
		char *gt = memchr(msg, '>', (size_t)n);
		if (gt != NULL) {
			char *colon = memmem(gt, (size_t)(msg + n - gt), ": ", 2);
			if (colon != NULL)
				body = colon + 2;
		}
		size_t len = (size_t)(msg + n - body);
		keep(body, len);
		if (add_newline && (len == 0 || body[len - 1] != '\n'))
			keep("\n", 1);
	}
	flush_out();
	printf("%llu %llu %lld %lld\n", datagrams, bytes, first, last);
	return 0;
}
