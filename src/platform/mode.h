// File mode descriptions as chmod(1) takes them: octal or symbolic.
#pragma once

#include <sys/types.h>

// Compiles an octal number or comma-separated symbolic clauses
// ([ugoa]*[+-=][rwxXst]* or [+-=][ugo]).  Returns a heap object to be given
// to getmode and released with free(), or null (errno EINVAL) when the text
// is not a mode.  A clause without a who honours the umask at compile time.
void *setmode(const char *mode_str);

// Applies a compiled mode to omode and returns the resulting bits (07777).
mode_t getmode(const void *set, mode_t omode);
