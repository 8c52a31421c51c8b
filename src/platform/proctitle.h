// Process titles shown by ps.
#pragma once

// Moves the argument vector and the environment out of the area the kernel
// shows as the process's command line, so setproctitle may overwrite it.
// Returns the new argument vector (argv's strings copied), and points
// environ and the names err(3) prints at the copies.  Call first in main.
char **setproctitle_init(int argc, char **argv);

// Sets the title: "kestul: " followed by the formatted text in the command
// line, and the same text, cut to 15 bytes, as the process name.
void setproctitle(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
