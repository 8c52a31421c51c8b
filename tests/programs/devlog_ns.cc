// devlog_ns SOCKET_PATH -- COMMAND [ARG...]
//
// Runs COMMAND in a private mount namespace whose /dev/log is the datagram
// socket bound at SOCKET_PATH, so that whatever it logs through syslog(3)
// reaches that socket and nothing else.  For tests and benchmarks that
// drive programs from outside.  Exit status 125 when the namespace cannot
// be set up, 127 when COMMAND cannot be executed.
#include <err.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "support/devlog.h"

int
main(int argc, char **argv)
{
	if (argc < 4 || std::strcmp(argv[2], "--") != 0)
		errx(125, "usage: devlog_ns SOCKET_PATH -- COMMAND [ARG...]");
	std::string why = kt::enter_private_devlog(argv[1]);
	if (!why.empty())
		errx(125, "%s", why.c_str());
	execvp(argv[3], argv + 3);
	err(127, "%s", argv[3]);
}
