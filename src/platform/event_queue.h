// A kernel event queue in the BSD shape, for signal, read and timer events.
// On Linux it is built on epoll, signalfd and timerfd.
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
inline constexpr std::int16_t EVFILT_SIGNAL = -6;
inline constexpr std::int16_t EVFILT_TIMER = -7;

inline constexpr std::uint16_t EV_ADD = 0x0001;
inline constexpr std::uint16_t EV_ONESHOT = 0x0010;
inline constexpr std::uint16_t EV_CLEAR = 0x0020;
inline constexpr std::uint16_t EV_ERROR = 0x4000;

inline constexpr std::uint32_t NOTE_SECONDS = 1;

inline constexpr int KQUEUE_CLOEXEC = 1;

// Creates a queue; flags 0 or KQUEUE_CLOEXEC.  Returns its descriptor, which
// is closed with close(2), or -1 with errno set.
int kqueuex(unsigned flags);

// Applies the changes, then, when nevents > 0, waits for events (no timeout
// when timeout is null).  Returns the number of events stored, or -1 with
// errno set (EINTR is possible).  Registering a signal blocks it, so it is
// kept for the queue even while its disposition is to ignore it.
int kevent(int kq, const struct kevent *changelist, int nchanges,
           struct kevent *eventlist, int nevents, const struct timespec *timeout);

// In a forked child before exec: puts back the signal mask that was in
// effect before the first signal registration of this process.
void kqueue_restore_sigmask(void);
