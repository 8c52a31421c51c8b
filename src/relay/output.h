// The sinks of the child's output: syslog, the output file, standard output.
// Every sink is written without waiting; what a full sink has not taken
// waits in the batch (relay_batch in config/state.h), and the pipe is not
// read until every sink has taken it all.
#pragma once

#include <cstddef>
#include <string_view>

#include "config/state.h"

// Hands the first len bytes of lbuf to the sinks as a batch (none may be out
// already): syslog a message per line, a longer line in pieces of piece
// bytes, the output file whole, and standard output when neither of those is
// in use and the standard descriptors were kept.  With -d the file and
// standard output get each line stamped (relay/timestamp.h).  Returns
// relay_flush's result; the bytes of lbuf after the batch stay where they
// are until it is taken, and then move to the front.
bool relay_release(struct kestul_state *state, std::size_t len, std::size_t piece);

// Offers what is left of the batch, then the supervisor lines behind it, to
// the sinks.  True when everything has been taken; else the full sink is
// waited for (relay/pace.h) and the caller comes back on its write event.
bool relay_flush(struct kestul_state *state);

// A batch or a supervisor line is still out.
bool relay_busy(const struct kestul_state *state);

// Gives up what is still out: one warning naming the sink that did not take
// it and how many bytes of the child's output it lost.
void relay_drop(struct kestul_state *state);

// Delivers len bytes (at most LBUF_SIZE) held by the caller as a batch of its
// own, waiting for a full sink until everything is taken: for callers with
// nothing else to serve.  A line of the chunk is one syslog message, however
// long.
void do_output(const unsigned char *data, std::size_t len, struct kestul_state *state);

// A line of the supervisor's own (an event of -E, a warning): to the file or
// standard output as "kestul[PID]: TEXT\n" (stamped with -d, after a newline
// when the stream stands in the middle of a line), to syslog as TEXT at
// priority.  It goes in the child's order: after the batch out, before any
// later byte of the child.  Behind a full sink it waits in a reserve of
// EVENT_RESERVE_SIZE bytes; a line that finds no room there is dropped and
// counted, and the count is warned once the sinks take lines again.  Never
// waits; a newline in text becomes a space: one event, one line.
void relay_event_line(struct kestul_state *state, int priority, std::string_view text);

// The warnings noted in state->warnings (relay/warnings.h) as supervisor
// lines at priority warning, in the order they were met, the lost ones
// added to the count of dropped lines.  Every step of the relay that writes
// to a sink ends with it; a caller that drives a sink itself (start-up's
// syslog_send_open) calls it after.  A warning noted while a supervisor line
// is being written out is that line's own, and stays on standard error.
void relay_post_warnings(struct kestul_state *state);

// SIGHUP's reopen of the output file (relay/streams.h): the warning of an
// open that fails goes to the file still in use, then file output stops.
void relay_reopen_output(struct kestul_state *state);
