// kestul's command line: options, validation, usage and help.
#pragma once

#include "config/state.h"

// Fills state from argv and chooses the mode; sets command_argv and, if -t
// was not given, title.  Ends the process on any error, on -h and on --version.
void parse_command_line(struct kestul_state *state, int argc, char **argv);

// Writes the usage and help text to standard error and exits with status.
[[noreturn]] void usage(int status);
