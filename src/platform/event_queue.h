// A kqueue-style event queue for signal, read, write and timer events: the
// record, the filters and the calls of the kqueue interface, as far as
// kestul uses them.  The backend for this system is event_queue_linux.cc.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstdint>

struct kevent {
	std::uintptr_t ident;   // descriptor, signal number or timer number
	std::int16_t filter;    // kind of event
	std::uint16_t flags;    // actions on registration, conditions on return
	std::uint32_t fflags;   // filter-specific flags
	std::int64_t data;      // filter-specific value
	void *udata;
	std::uint64_t ext[4];
};

inline constexpr std::int16_t EVFILT_READ = -1;
inline constexpr std::int16_t EVFILT_WRITE = -2;
inline constexpr std::int16_t EVFILT_SIGNAL = -6;
inline constexpr std::int16_t EVFILT_TIMER = -7;

inline constexpr std::uint16_t EV_ADD = 0x0001;
inline constexpr std::uint16_t EV_DELETE = 0x0002;
inline constexpr std::uint16_t EV_ONESHOT = 0x0010;
inline constexpr std::uint16_t EV_CLEAR = 0x0020;
inline constexpr std::uint16_t EV_ERROR = 0x4000;

inline constexpr std::uint32_t NOTE_SECONDS = 1;

inline constexpr int KQUEUE_CLOEXEC = 1;

// Capacities: KQUEUE_MAX_QUEUES queues a process (kqueuex then fails with
// EMFILE); per queue KQUEUE_MAX_READS read or write registrations and
// KQUEUE_MAX_TIMERS timer numbers (the change then fails with ENOMEM).  A
// one-shot timer gives its slot back when it fires, a periodic one never;
// an EV_ADD of a timer number in use keeps its slot.  A read registration
// gives its slot back once its descriptor is closed.
inline constexpr int KQUEUE_MAX_QUEUES = 8;
inline constexpr int KQUEUE_MAX_READS = 16;
inline constexpr int KQUEUE_MAX_TIMERS = 5;

// How many times in a row a read event may be reported again from the
// descriptor's byte count alone (see EVFILT_READ below): enough to spare
// most of a relay's system calls, few enough that a signal is served after
// a handful of chunks.
inline constexpr int KQUEUE_READ_STREAK = 16;

// Fills a change record, every field not named zeroed.  The kqueue
// interface's macro, as a function so each argument is converted and
// evaluated once.
inline void
EV_SET(struct kevent *kev, std::uintptr_t ident, std::int16_t filter,
       std::uint16_t flags, std::uint32_t fflags, std::int64_t data, void *udata)
{
	*kev = {};
	kev->ident = ident;
	kev->filter = filter;
	kev->flags = flags;
	kev->fflags = fflags;
	kev->data = data;
	kev->udata = udata;
}

// Creates a queue; flags 0 or KQUEUE_CLOEXEC.  Returns its descriptor, which
// is closed with close(2), or -1 with errno set.  Closing it ends the queue
// but keeps the signals it registered blocked (see below).
int kqueuex(unsigned flags);

// Applies the changes, then, when nevents > 0, waits for events (no timeout
// when timeout is null; a timeout that passes returns 0).  Returns the number
// of events stored, or -1 with errno set (EINTR is possible).  A change that
// fails gives -1 with errno, or an EV_ERROR event (data the errno) when the
// event list has room; then no wait follows.  Every change has EV_ADD or, for
// EVFILT_READ and EVFILT_WRITE, EV_DELETE (ENOENT when nothing was
// registered); an EV_ADD of something already registered replaces its
// registration.
//
// EVFILT_SIGNAL: registering a signal blocks it, so it is kept for the queue
// even while its disposition is to ignore it.  Deliveries between two waits
// come back as one event.
//
// EVFILT_READ: data is the number of bytes ready (0 at the end).  Data still
// waiting is reported at every wait; with EV_CLEAR the end of the file is
// reported once, without it at every wait.  Closing the descriptor ends the
// registration, even while another process holds a copy of it.  Descriptors
// that cannot be polled (regular files, /dev/null) fail with EPERM.
//
// Two rules a caller must keep:
// - A descriptor still holding data after its report may be reported again
//   at the next wait from its byte count alone, up to KQUEUE_READ_STREAK
//   times in a row; signals and timers that came meanwhile wait until the
//   streak ends.  A reader that takes a buffer per event so sees a signal
//   after at most that many buffers.
// - A caller that closes a registered descriptor must apply a change (any
//   registration) before its next wait.  Until then the streak may go on
//   with the number, and report a read event for whatever file takes that
//   number next.
//
// EVFILT_WRITE: reported when the descriptor has room for a write, or its
// reader has gone (the write then tells); data is 1, the room not being
// known.  A descriptor has one registration: EVFILT_WRITE and EVFILT_READ on
// the same number replace each other.  Descriptors that cannot be polled fail
// with EPERM, as for reading.
//
// EVFILT_TIMER: fires after data milliseconds, or seconds with NOTE_SECONDS;
// once with EV_ONESHOT, else periodically.  data on return is the number of
// expirations since the last report.
int kevent(int kq, const struct kevent *changelist, int nchanges,
           struct kevent *eventlist, int nevents, const struct timespec *timeout);

// In a forked child before exec: puts back the signal mask that was in
// effect before the first signal registration of this process.
void kqueue_restore_sigmask(void);
