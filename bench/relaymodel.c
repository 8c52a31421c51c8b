/* Models of kestul's relay, to show what each part of its loop costs.
 *
 *   relaymodel buffer|wait|count < PIPE > FILE
 *
 * All three cut standard input into lines the way kestul does: one read of
 * at most 4095 bytes less what is held, everything up to the last newline
 * written in one piece, a full buffer without newline written as it is.
 * "buffer" does only that; "wait" first waits for readiness in epoll before
 * every read, as an event loop that reads once per event does; "count" also
 * asks for the number of bytes waiting (FIONREAD), as a byte count in the
 * event does. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#define LBUF_SIZE 4096

static void
write_all(const unsigned char *p, size_t len)
{
	while (len > 0) {
		ssize_t n = write(STDOUT_FILENO, p, len);
		if (n == -1 && errno == EINTR)
			continue;
		if (n == -1) {
			perror("relaymodel: write");
			_exit(1);
		}
		p += n;
		len -= (size_t)n;
	}
}

int
main(int argc, char **argv)
{
	static unsigned char lbuf[LBUF_SIZE];
	size_t pos = 0;
	int wait = argc > 1 && strcmp(argv[1], "buffer") != 0;
	int count = argc > 1 && strcmp(argv[1], "count") == 0;
	struct epoll_event ev = { .events = EPOLLIN };
	int ep = epoll_create1(EPOLL_CLOEXEC);

	if (ep == -1 || epoll_ctl(ep, EPOLL_CTL_ADD, STDIN_FILENO, &ev) == -1) {
		perror("relaymodel: epoll");
		return 1;
	}
	for (;;) {
		int avail;
		if (wait && epoll_wait(ep, &ev, 1, -1) == -1 && errno != EINTR)
			return 1;
		if (count)
			(void)ioctl(STDIN_FILENO, FIONREAD, &avail);
		ssize_t n = read(STDIN_FILENO, lbuf + pos, LBUF_SIZE - 1 - pos);
		if (n == -1 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		pos += (size_t)n;
		unsigned char *nl = memrchr(lbuf, '\n', pos);
		if (nl != NULL) {
			size_t line = (size_t)(nl - lbuf) + 1;
			write_all(lbuf, line);
			pos -= line;
			memmove(lbuf, lbuf + line, pos);
		}
		if (pos >= LBUF_SIZE - 1) {
			write_all(lbuf, pos);
			pos = 0;
		}
	}
	write_all(lbuf, pos);
	return 0;
}
