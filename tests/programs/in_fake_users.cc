// in_fake_users PASSWD_TEXT GROUP_TEXT DIR COMMAND [ARG...]
//
// Enters a private mount namespace, binds the given passwd and group texts
// (written into DIR) over the system's, and becomes COMMAND.  Exit status 2
// when the namespace cannot be set up, 127 when COMMAND cannot be executed.
#include <err.h>
#include <unistd.h>

#include "support/fake_users.h"

int main(int argc, char **argv)
{
	if (argc < 5)
		errx(2, "usage: in_fake_users passwd group dir command ...");
	if (!kt::enter_private_mount_namespace())
		err(2, "private mount namespace");
	if (!kt::bind_fake_users({argv[1], argv[2]}, argv[3]))
		err(2, "bind fake users");
	execvp(argv[4], argv + 4);
	err(127, "%s", argv[4]);
}
