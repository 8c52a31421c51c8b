// The messages a notifying command sends: newline-separated KEY=VALUE
// assignments in one datagram, as sd_notify(3) writes them.  Understood:
// READY=1, STATUS=text, STOPPING=1, ERRNO=n and EXTEND_TIMEOUT_USEC=n;
// every other assignment, and a value these do not take, is ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

struct notify_message {
	bool ready;                    // READY=1
	bool stopping;                 // STOPPING=1
	bool has_status;
	std::string_view status;       // STATUS=, the last one; points into the datagram
	bool has_errno;
	int error_number;              // ERRNO=, 0 or more
	bool has_extend;
	std::uint64_t extend_usec;     // EXTEND_TIMEOUT_USEC=
};

// Reads one datagram into *msg.  Returns false, *msg then all unset, when
// the datagram as a whole is not a message: it holds a null byte (a C
// string sent with its terminator or binary garbage).
bool parse_notify_message(std::string_view datagram, struct notify_message *msg);

// STATUS= text made fit for a line of the status file or a terminal, into
// out (size bytes, size > 0), null-terminated: every control character
// becomes '?', the C1 controls as UTF-8 writes them (0xc2 0x80 to 0xc2
// 0x9f) included, and a character the length limit would cut is dropped
// whole.  Other bytes pass unchanged.
void notify_status_text(std::string_view text, char *out, std::size_t size);
