// The datagram socket a notifying command reports its state on: an
// abstract AF_UNIX name, so there is never a file to create, protect or
// leave behind.  Any process in the network namespace can reach such a
// name, so every datagram carries the sender's credentials, filled in by
// the kernel, for the caller to check.
#pragma once

#include <sys/types.h>

#include <cstddef>

// The longest name notify_socket_open writes: "@" and the kernel's
// autobind name of five hex digits, with room to spare.
inline constexpr std::size_t NOTIFY_NAME_MAX = 32;

// Creates a non-blocking, close-on-exec datagram socket bound to a fresh
// abstract name chosen by the kernel, with SO_PASSCRED on.  Writes the name
// as $NOTIFY_SOCKET spells it ("@" then the name) into name.  Returns the
// descriptor, or -1 with errno set.
int notify_socket_open(char name[NOTIFY_NAME_MAX]);

// What one datagram said, as notify_socket_receive found it.
struct notify_datagram {
	std::size_t len;      // bytes stored in the buffer
	bool truncated;       // the datagram was longer than the buffer
	bool has_sender;      // the kernel gave credentials
	uid_t uid;            // the sender's user, when has_sender
	pid_t pid;            // the sender's process, when has_sender
};

// Takes the next datagram without waiting: 1 with it in buf and *got, 0
// when none is queued, -1 on another failure with errno set.  Descriptors
// passed along with it are closed at once, so a sender waiting for them to
// close (a notify barrier) is let go, and none of them stays open here.
int notify_socket_receive(int fd, char *buf, std::size_t size, struct notify_datagram *got);
