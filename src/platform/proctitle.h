// Process titles shown by ps.
#pragma once

// Moves the argument strings and the environment out of the area the kernel
// shows as the process's command line, so setproctitle may overwrite it.
// Returns the new argument vector (argc strings copied, null-terminated),
// and points environ, program_invocation_name and
// program_invocation_short_name (the names err(3) prints) at the copies.
// The copies are never freed.  Call first in main, before anything keeps a
// pointer into argv or the environment; on allocation failure argv itself
// is returned and titles are only set as the process name.
char **setproctitle_init(int argc, char **argv);

// Sets the title: the program's short name, ": " and the formatted text
// as the command line (cut to the size of the original argument and
// environment strings), and the formatted text alone, cut to 15 bytes, as
// the process name.  Uses no heap.
void setproctitle(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
