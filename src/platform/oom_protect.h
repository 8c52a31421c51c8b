// Sparing the supervisor from the kernel's out-of-memory killer.
#pragma once

// Lowers this process's OOM score adjustment as far as the kernel accepts:
// -1000 with CAP_SYS_RESOURCE; without it the kernel refuses anything below
// a floor it keeps per process and hands down through fork (the value last
// set with the capability, often 0), so the result may be no change at all.
// Remembers the value it started from the first time it lowers anything.
// Silent on failure; cheap to call again once nothing more can be lowered.
void oom_protect(void);

// In a forked child before exec: puts back the value oom_protect started
// from, so the command itself is not protected.  Does nothing if
// oom_protect changed nothing.  Silent on failure.
void oom_unprotect(void);
