// Sparing the supervisor from the kernel's out-of-memory killer.
#pragma once

// Lowers this process's OOM score adjustment as far as the kernel accepts
// (-1000 with CAP_SYS_RESOURCE, otherwise the lowest value the process was
// ever given), remembering the value it started with.  Silent on failure.
void oom_protect(void);

// In a forked child before exec: puts back the value oom_protect found, so
// the command itself is not protected.  Does nothing if nothing was changed.
void oom_unprotect(void);
