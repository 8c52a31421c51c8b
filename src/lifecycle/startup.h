// The start-up steps between the command line and the run: everything that
// can fail is opened here, before detaching, so failures reach the invoker.
#pragma once

#include "config/state.h"

// Opens /dev/null on whichever of descriptors 0, 1 and 2 is closed, so that
// no file kestul opens later takes their number.
void fill_standard_descriptors(void);

// With -F, closes every descriptor above 2 that kestul was started with,
// before it opens any of its own; exits 1 when they cannot be closed.
void close_inherited(const struct kestul_state *state);

// Makes output_file absolute and opens it for appending, refusing what
// someone else may have planted there (platform/safe_open.h); exits 7 on
// failure.
void open_output_file(struct kestul_state *state);

// Connects to syslog at once, so the connection is made before detaching,
// and says so once when there is no syslog socket.
void open_syslog(struct kestul_state *state);

// Opens and locks the child and supervisor pidfiles; exits 3 when another
// process holds one, 2 when one cannot be opened or is not kestul's own
// regular file.
void open_pidfiles(struct kestul_state *state);

// Detaches from the terminal as daemon(3) does; shuts down on failure.  With
// -w the invoker stays until the command has been executed (see
// start_report.h).
void detach(struct kestul_state *state);
