// File mode descriptions as chmod(1) takes them: octal or symbolic.
#pragma once

#include <sys/types.h>

// Compiles an octal number (digits 0-7 only, at most 07777) or
// comma-separated symbolic clauses, each a who [ugoa]* followed by one or
// more operators [+-=], each operator followed by permissions [rwxXst]* or
// by one of u, g, o to copy that class's current bits.  Returns a heap
// object to be given to getmode and released with free(), or null with
// errno EINVAL when the text is not a mode (ENOMEM when memory runs out).
// A clause without a who works on all classes but neither grants nor takes
// away the bits of the umask as it is when setmode is called ('=' still
// clears them); the umask is left as it was.
void *setmode(const char *mode_str);

// Applies a compiled mode to omode and returns the resulting bits (07777).
// Operators apply in order, each to the result of the one before; X grants
// execute when omode is a directory or the mode so far has an execute bit.
mode_t getmode(const void *set, mode_t omode);
