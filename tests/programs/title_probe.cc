// Sets a process title the way the supervisor does, then shows what is left
// of its arguments, environment and program name, and waits for the end of
// standard input so the test can look at /proc meanwhile.
//
// The title is "job", or $PROBE_TITLE_LEN times 'x' (a title longer than
// the strings it must fit in).  Standard output: one
// line "argv=<arg>" per argument, "env=<entry>" per environment entry,
// "HOME=<value>", "name=<program_invocation_name>",
// "short=<program_invocation_short_name>", then "ready".  Standard error:
// a warnx line, and after end of input an err line; exit status 3.

#include "platform/proctitle.h"

#include <err.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

int
main(int argc, char **argv)
{
	argv = setproctitle_init(argc, argv);

	const char *len = getenv("PROBE_TITLE_LEN");
	std::string title = len ? std::string(atoi(len), 'x') : "job";
	// A restart: the new title is shorter than the one before.
	setproctitle("%s[%d]", title.c_str(), 1234567);
	setproctitle("%s[%d]", title.c_str(), 1234);

	for (int i = 0; i < argc; i++)
		printf("argv=%s\n", argv[i]);
	if (argv[argc] != nullptr)
		printf("argv not terminated\n");
	for (char **e = environ; *e != nullptr; e++)
		printf("env=%s\n", *e);
	const char *home = getenv("HOME");
	printf("HOME=%s\n", home ? home : "(unset)");
	printf("name=%s\n", program_invocation_name);
	printf("short=%s\n", program_invocation_short_name);
	printf("ready\n");
	fflush(stdout);
	warnx("warning %d", 1);

	char buf[256];
	while (read(STDIN_FILENO, buf, sizeof(buf)) > 0)
		;
	errno = EPIPE;
	err(3, "end of input");
}
