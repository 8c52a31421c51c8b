// kestul's own sender to the local syslog socket: the datagrams glibc's
// syslog(3) sends there, byte for byte ("<PRI>Mmm dd hh:mm:ss TAG[PID]: MSG"),
// on a socket that never blocks, so a syslog daemon that stops reading cannot
// stop the supervisor.
#pragma once

#include <cstddef>

#include "config/state.h"

// The socket syslog daemons listen on.
inline constexpr const char *SYSLOG_PATH = "/dev/log";

// Connects to SYSLOG_PATH (close-on-exec, non-blocking).  When there is no
// socket to connect to, says so once for the supervisor's life; messages are
// then dropped, and each one tries to connect again, until one is taken.
void syslog_send_open(struct kestul_state *state);

void syslog_send_close(struct kestul_state *state);

// What syslog_send did with a message.
enum syslog_sent {
	SYSLOG_TAKEN,   // sent, or dropped for want of a daemon, as glibc drops it
	SYSLOG_FULL,    // the daemon has not read what it was sent: try again once
	                // state->syslog.fd is writable
};

// Sends len bytes of msg (up to a zero byte, which ends a message) at the
// priority priority of kestul's facility.  A daemon that went away and came
// back (its socket made anew) is connected to again, as glibc does.
enum syslog_sent syslog_send(struct kestul_state *state, int priority,
    const unsigned char *msg, std::size_t len);
