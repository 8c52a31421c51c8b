// Closing the descriptors an invoker left open, for -F.
#pragma once

// Closes every open descriptor from lowfd up, as close_range(lowfd, ~0U, 0)
// does.  Where the kernel refuses close_range (older than 5.9, or a seccomp
// filter that does not know it), the descriptors are found in /proc/self/fd
// instead.  Returns 0, or -1 with errno set when neither way works; some
// descriptors may be closed by then.
int close_descriptors_from(int lowfd);

// The /proc/self/fd way alone, for the tests of the fallback.
int close_descriptors_from_proc(int lowfd);
