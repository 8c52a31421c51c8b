// The event queue on epoll.  Each queue is one epoll instance watching one
// signalfd for all its signals, one timerfd per timer and the registered
// descriptors themselves.  The layer keeps a record of every registration,
// so that what it reports can be checked against what the caller asked for.
#include "platform/event_queue.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>

namespace {

constexpr int READY_MAX = 16;
constexpr int SIGINFO_BATCH = 16;
constexpr std::uint16_t CHANGE_FLAGS = EV_ADD | EV_DELETE | EV_ONESHOT | EV_CLEAR;

// A read or write registration of a descriptor.
struct evq_read {
	bool used;
	std::int16_t filter; // EVFILT_READ or EVFILT_WRITE
	int fd;
	dev_t dev;          // what fd referred to when it was registered
	ino_t ino;
	std::uint16_t flags;
	std::uint64_t serial;
};

struct evq_timer {
	bool used;
	std::uintptr_t ident;
	int fd;
	std::uint16_t flags;
	std::uint64_t serial;
};

struct evq_queue {
	bool used;
	int epfd;
	int sigfd;                  // -1 until the first signal is registered
	std::uint64_t sig_serial;
	sigset_t sigs;
	std::uint16_t sig_flags[NSIG];
	// Signals read from the signalfd but not yet reported, in arrival order.
	int npending;
	int pending[NSIG];
	std::int64_t deliveries[NSIG];
	evq_read reads[KQUEUE_MAX_READS];
	evq_timer timers[KQUEUE_MAX_TIMERS];
	// The read registration last reported with data, and how many more
	// times it may be reported again without a wait (see evq_wait).
	evq_read *hot;
	int hot_left;
};

evq_queue queues[KQUEUE_MAX_QUEUES];

// Every epoll registration carries a serial of its own in its data, never
// reused, so a report from an old registration cannot pass for a new one.
std::uint64_t next_serial = 1;

sigset_t saved_sigmask;
bool sigmask_saved;

evq_queue *
evq_find(int kq)
{
	for (evq_queue &q : queues)
		if (q.used && q.epfd == kq)
			return &q;
	return nullptr;
}

// The queue's epoll descriptor is already gone: the caller closed it.
void
evq_release(evq_queue *q)
{
	if (q->sigfd != -1)
		close(q->sigfd);
	for (evq_timer &t : q->timers)
		if (t.used)
			close(t.fd);
	std::memset(q, 0, sizeof(*q));
}

bool
fd_is_closed(int fd)
{
	return fcntl(fd, F_GETFD) == -1 && errno == EBADF;
}

// Whether the descriptor still refers to the file it was registered for.
bool
evq_read_current(const evq_read *r)
{
	struct stat st;
	return fstat(r->fd, &st) == 0 && st.st_dev == r->dev && st.st_ino == r->ino;
}

int
epoll_add_or_mod(int epfd, int fd, std::uint32_t events, std::uint64_t serial)
{
	struct epoll_event ev = {};
	ev.events = events;
	ev.data.u64 = serial;
	if (epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) == 0)
		return 0;
	if (errno != EEXIST)
		return -1;
	return epoll_ctl(epfd, EPOLL_CTL_MOD, fd, &ev);
}

// Watches a descriptor the layer has just opened (-1 if that failed), or
// closes it.  Returns the registration's serial, or 0 with errno set.
std::uint64_t
evq_watch_own(evq_queue *q, int fd)
{
	if (fd == -1)
		return 0;
	std::uint64_t serial = next_serial++;
	if (epoll_add_or_mod(q->epfd, fd, EPOLLIN, serial) == 0)
		return serial;
	int saved = errno;
	close(fd);
	errno = saved;
	return 0;
}

int
evq_add_signal(evq_queue *q, const struct kevent *kev)
{
	if (kev->ident >= NSIG || kev->ident == 0 || kev->ident == SIGKILL ||
	    kev->ident == SIGSTOP) {
		errno = EINVAL;
		return -1;
	}
	int sig = static_cast<int>(kev->ident);
	sigset_t next = q->sigs;
	if (sigaddset(&next, sig) == -1)
		return -1;
	if (q->sigfd == -1) {
		int fd = signalfd(-1, &next, SFD_NONBLOCK | SFD_CLOEXEC);
		std::uint64_t serial = evq_watch_own(q, fd);
		if (serial == 0)
			return -1;
		q->sigfd = fd;
		q->sig_serial = serial;
	} else if (signalfd(q->sigfd, &next, 0) == -1) {
		return -1;
	}
	q->sigs = next;
	q->sig_flags[sig] = kev->flags & ~EV_ADD;

	// An ignored signal that is not blocked is thrown away by the kernel
	// before anyone can read it; a blocked one stays pending for the
	// signalfd.  The mask outlives exec, hence kqueue_restore_sigmask.
	sigset_t one;
	sigemptyset(&one);
	sigaddset(&one, sig);
	sigprocmask(SIG_BLOCK, &one, sigmask_saved ? nullptr : &saved_sigmask);
	sigmask_saved = true;
	return 0;
}

void
evq_drop_signal(evq_queue *q, int sig)
{
	sigset_t next = q->sigs;
	sigdelset(&next, sig);
	if (signalfd(q->sigfd, &next, 0) == 0)
		q->sigs = next;
}

// Read registrations are EPOLLONESHOT and re-armed after each report that
// should be followed by more.  So data left in the pipe is seen again at the
// next wait (the re-armed registration is level-triggered), the end of the
// file can be reported once and then left disarmed, and a registration
// nobody can reach any more fires once at most (see evq_report_read).
constexpr std::uint32_t READ_EVENTS = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
// A full sink is waited for the same way: reported once it has room (or its
// reader is gone, which the next write tells).
constexpr std::uint32_t WRITE_EVENTS = EPOLLOUT | EPOLLONESHOT;

std::uint32_t
epoll_events_of(std::int16_t filter)
{
	return filter == EVFILT_WRITE ? WRITE_EVENTS : READ_EVENTS;
}

// The first record of slots not in use, or null.
template <typename Slot, std::size_t N>
Slot *
free_slot(Slot (&slots)[N])
{
	for (Slot &slot : slots)
		if (!slot.used)
			return &slot;
	return nullptr;
}

int
evq_add_read(evq_queue *q, const struct kevent *kev)
{
	if (kev->ident > INT_MAX) {
		errno = EBADF;
		return -1;
	}
	int fd = static_cast<int>(kev->ident);
	struct stat st;
	if (fstat(fd, &st) == -1)
		return -1;

	// A record for the same number may be left from a descriptor closed
	// since.  Its epoll registration need not be deleted: epoll keys a
	// registration by the number and the open file together, so the
	// number's new file registers afresh, and the old registration
	// (alive only while another process holds the old file) is beyond
	// our reach anyway.  Records of other closed descriptors go too.
	evq_read *slot = nullptr;
	for (evq_read &r : q->reads) {
		if (!r.used)
			continue;
		if (r.fd == fd)
			slot = &r;
		else if (!evq_read_current(&r))
			r.used = false;
	}
	if (slot == nullptr)
		slot = free_slot(q->reads);
	if (slot == nullptr) {
		errno = ENOMEM;
		return -1;
	}
	std::uint64_t serial = next_serial++;
	if (epoll_add_or_mod(q->epfd, fd, epoll_events_of(kev->filter), serial) == -1) {
		slot->used = false;
		return -1;
	}
	slot->used = true;
	slot->filter = kev->filter;
	slot->fd = fd;
	slot->dev = st.st_dev;
	slot->ino = st.st_ino;
	slot->flags = kev->flags & ~EV_ADD;
	slot->serial = serial;
	return 0;
}

int
evq_add_timer(evq_queue *q, const struct kevent *kev)
{
	if (kev->data < 0 || (kev->fflags != 0 && kev->fflags != NOTE_SECONDS)) {
		errno = EINVAL;
		return -1;
	}
	struct itimerspec its = {};
	if (kev->fflags == NOTE_SECONDS) {
		its.it_value.tv_sec = kev->data;
	} else {
		its.it_value.tv_sec = kev->data / 1000;
		its.it_value.tv_nsec = kev->data % 1000 * 1000000;
	}
	// A zero it_value would disarm the timerfd; a zero delay means now.
	if (its.it_value.tv_sec == 0 && its.it_value.tv_nsec == 0)
		its.it_value.tv_nsec = 1;
	if (!(kev->flags & EV_ONESHOT))
		its.it_interval = its.it_value;

	evq_timer *slot = nullptr;
	for (evq_timer &t : q->timers)
		if (t.used && t.ident == kev->ident)
			slot = &t;
	if (slot == nullptr) {
		slot = free_slot(q->timers);
		if (slot == nullptr) {
			errno = ENOMEM;
			return -1;
		}
		int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
		std::uint64_t serial = evq_watch_own(q, fd);
		if (serial == 0)
			return -1;
		slot->used = true;
		slot->ident = kev->ident;
		slot->fd = fd;
		slot->serial = serial;
	}
	// Setting the time also clears expirations not yet read, so the
	// timer it replaces cannot fire any more.
	if (timerfd_settime(slot->fd, 0, &its, nullptr) == -1)
		return -1;
	slot->flags = kev->flags & ~EV_ADD;
	return 0;
}

int
evq_delete_read(evq_queue *q, const struct kevent *kev)
{
	for (evq_read &r : q->reads)
		if (r.used && r.filter == kev->filter &&
		    r.fd == static_cast<std::int64_t>(kev->ident)) {
			r.used = false;
			if (q->hot == &r)
				q->hot = nullptr;
			// A closed descriptor took its registration with it.
			(void)epoll_ctl(q->epfd, EPOLL_CTL_DEL, r.fd, nullptr);
			return 0;
		}
	errno = ENOENT;
	return -1;
}

int
evq_apply(evq_queue *q, const struct kevent *kev)
{
	bool add = kev->flags & EV_ADD, del = kev->flags & EV_DELETE;
	if (add == del || (kev->flags & ~CHANGE_FLAGS)) {
		errno = EINVAL;
		return -1;
	}
	if (del) {
		if (kev->filter != EVFILT_READ && kev->filter != EVFILT_WRITE) {
			errno = EINVAL;
			return -1;
		}
		return evq_delete_read(q, kev);
	}
	switch (kev->filter) {
	case EVFILT_SIGNAL:
		return evq_add_signal(q, kev);
	case EVFILT_READ:
	case EVFILT_WRITE:
		return evq_add_read(q, kev);
	case EVFILT_TIMER:
		return evq_add_timer(q, kev);
	default:
		errno = EINVAL;
		return -1;
	}
}

// Several deliveries of a standard signal are one pending signal to the
// kernel already; reading every record and counting per signal also folds
// real-time ones, and keeps what the event list had no room for.
void
evq_read_signals(evq_queue *q)
{
	struct signalfd_siginfo info[SIGINFO_BATCH];
	for (;;) {
		ssize_t n = read(q->sigfd, info, sizeof(info));
		if (n <= 0)
			return;
		for (size_t i = 0; i < static_cast<size_t>(n) / sizeof(info[0]); i++) {
			unsigned sig = info[i].ssi_signo;
			if (sig == 0 || sig >= NSIG)
				continue;
			if (q->deliveries[sig]++ == 0)
				q->pending[q->npending++] = static_cast<int>(sig);
		}
	}
}

void
evq_report_signals(evq_queue *q, struct kevent *eventlist, int nevents, int *out)
{
	int done = 0;
	while (done < q->npending && *out < nevents) {
		int sig = q->pending[done++];
		EV_SET(&eventlist[(*out)++], static_cast<std::uintptr_t>(sig), EVFILT_SIGNAL,
		       q->sig_flags[sig], 0, q->deliveries[sig], nullptr);
		q->deliveries[sig] = 0;
		if (q->sig_flags[sig] & EV_ONESHOT)
			evq_drop_signal(q, sig);
	}
	q->npending -= done;
	std::memmove(q->pending, q->pending + done, sizeof(q->pending[0]) * q->npending);
}

void
evq_report_timer(evq_queue *q, evq_timer *t, struct kevent *eventlist, int *out)
{
	std::uint64_t expirations;
	if (read(t->fd, &expirations, sizeof(expirations)) != sizeof(expirations))
		return;
	EV_SET(&eventlist[(*out)++], t->ident, EVFILT_TIMER, t->flags, 0,
	       static_cast<std::int64_t>(expirations), nullptr);
	if (t->flags & EV_ONESHOT) {
		epoll_ctl(q->epfd, EPOLL_CTL_DEL, t->fd, nullptr);
		close(t->fd);
		t->used = false;
	}
}

// The room a sink has is not known: data is 1.
void
evq_report_write(evq_queue *q, evq_read *r, struct kevent *eventlist, int *out)
{
	bool stale;
	bool keep = !(r->flags & EV_ONESHOT);
	if (!keep) {
		stale = epoll_ctl(q->epfd, EPOLL_CTL_DEL, r->fd, nullptr) == -1 &&
		    (errno == ENOENT || errno == EBADF);
	} else {
		struct epoll_event ev = {};
		ev.events = WRITE_EVENTS;
		ev.data.u64 = r->serial;
		stale = epoll_ctl(q->epfd, EPOLL_CTL_MOD, r->fd, &ev) == -1;
	}
	if (!stale)
		EV_SET(&eventlist[(*out)++], static_cast<std::uintptr_t>(r->fd), EVFILT_WRITE,
		       r->flags, 0, 1, nullptr);
	if (stale || !keep)
		r->used = false;
}

void
evq_report_read(evq_queue *q, evq_read *r, std::uint32_t ready,
                struct kevent *eventlist, int *out)
{
	int avail = 0;
	if (ioctl(r->fd, FIONREAD, &avail) == -1)
		avail = (ready & EPOLLIN) ? 1 : 0; // ready but with no byte count
	bool at_end = avail == 0 && (ready & (EPOLLHUP | EPOLLRDHUP | EPOLLERR));

	// epoll drops a registration only when the last descriptor for the
	// open file is closed anywhere; a forked child holding a copy keeps it
	// alive after the caller closed its own, and the number may by now
	// name another file.  Such a report is not the caller's: drop the
	// record and leave the registration disarmed for good.  Re-arming or
	// deleting through the number tells without a call of its own on every
	// report: epoll finds the registration only while the number still
	// names the file it was made for.
	bool stale = false;
	bool keep = !(r->flags & EV_ONESHOT);
	if (r->flags & EV_ONESHOT) {
		stale = epoll_ctl(q->epfd, EPOLL_CTL_DEL, r->fd, nullptr) == -1 &&
		    (errno == ENOENT || errno == EBADF);
	} else if (at_end && (r->flags & EV_CLEAR)) {
		// Left disarmed, the end is not reported again: level-triggered
		// epoll would report a pipe without writers at every wait.
		stale = !evq_read_current(r);
	} else {
		struct epoll_event ev = {};
		ev.events = READ_EVENTS;
		ev.data.u64 = r->serial;
		if (epoll_ctl(q->epfd, EPOLL_CTL_MOD, r->fd, &ev) == -1) {
			stale = errno == ENOENT || errno == EBADF;
			keep = false;
		}
	}
	if (!stale)
		EV_SET(&eventlist[(*out)++], static_cast<std::uintptr_t>(r->fd), EVFILT_READ,
		       r->flags, 0, avail, nullptr);
	if (stale || !keep)
		r->used = false;
	else if (avail > 0 && !at_end) {
		q->hot = r;
		q->hot_left = KQUEUE_READ_STREAK;
		// epoll hands out one ready registration a wait when asked for
		// one: a signal already pending behind the pipe must not wait for
		// the whole streak.
		if (q->sigfd != -1)
			evq_read_signals(q);
	}
}

// A reader takes at most what its buffer holds from each event, so while a
// child writes faster than that, its pipe is ready at every wait.  The
// registration just reported is then reported again from its byte count
// alone, without asking epoll, a few times before a real wait lets signals
// and timers through.  It stays armed in epoll meanwhile, so the real wait
// misses nothing.  The streak asks nothing of epoll, so it cannot tell a
// closed descriptor: it holds only until the next change, which the caller
// must apply after closing one (see event_queue.h).
bool
evq_report_hot(evq_queue *q, struct kevent *eventlist, int *out)
{
	evq_read *r = q->hot;
	int avail = 0;

	if (r == nullptr)
		return false;
	if (q->hot_left == 0) {
		// The streak ends: signals that came meanwhile go first, not
		// behind the pipe in epoll's ready list.
		q->hot = nullptr;
		if (q->sigfd != -1)
			evq_read_signals(q);
		return false;
	}
	if (ioctl(r->fd, FIONREAD, &avail) == -1 || avail == 0) {
		q->hot = nullptr;
		return false;
	}
	q->hot_left--;
	EV_SET(&eventlist[(*out)++], static_cast<std::uintptr_t>(r->fd), EVFILT_READ,
	       r->flags, 0, avail, nullptr);
	return true;
}

void
evq_dispatch(evq_queue *q, const struct epoll_event *ready,
             struct kevent *eventlist, int *out)
{
	std::uint64_t serial = ready->data.u64;
	if (q->sigfd != -1 && serial == q->sig_serial) {
		evq_read_signals(q);
		return;
	}
	for (evq_timer &t : q->timers)
		if (t.used && t.serial == serial) {
			evq_report_timer(q, &t, eventlist, out);
			return;
		}
	for (evq_read &r : q->reads)
		if (r.used && r.serial == serial) {
			if (r.filter == EVFILT_WRITE)
				evq_report_write(q, &r, eventlist, out);
			else
				evq_report_read(q, &r, ready->events, eventlist, out);
			return;
		}
	// A registration whose record was replaced or dropped: not reported.
}

long long
monotonic_ms(void)
{
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

int
evq_wait(evq_queue *q, struct kevent *eventlist, int nevents,
         const struct timespec *timeout)
{
	long long deadline = 0;
	if (timeout != nullptr) {
		if (timeout->tv_sec < 0 || timeout->tv_nsec < 0 || timeout->tv_nsec >= 1000000000) {
			errno = EINVAL;
			return -1;
		}
		long long ms = timeout->tv_nsec / 1000000 + (timeout->tv_nsec % 1000000 != 0);
		if (timeout->tv_sec > INT_MAX / 1000)
			ms = INT_MAX;
		else
			ms += timeout->tv_sec * 1000LL;
		deadline = monotonic_ms() + ms;
	}

	int out = 0;
	evq_report_signals(q, eventlist, nevents, &out);
	if (out == 0 && evq_report_hot(q, eventlist, &out))
		return out;
	evq_report_signals(q, eventlist, nevents, &out);
	while (out < nevents) {
		int wait_ms = -1;
		if (out > 0) {
			wait_ms = 0;
		} else if (timeout != nullptr) {
			long long left = deadline - monotonic_ms();
			wait_ms = left <= 0 ? 0 : left > INT_MAX ? INT_MAX : static_cast<int>(left);
		}
		// Each ready registration gives one event at most (signals wait
		// in the queue's own list), so asking for no more than there is
		// room for leaves nothing disarmed unreported.
		struct epoll_event ready[READY_MAX];
		int room = nevents - out < READY_MAX ? nevents - out : READY_MAX;
		int n = epoll_wait(q->epfd, ready, room, wait_ms);
		if (n == -1)
			return out > 0 ? out : -1;
		for (int i = 0; i < n; i++)
			evq_dispatch(q, &ready[i], eventlist, &out);
		evq_report_signals(q, eventlist, nevents, &out);
		if (out > 0 || (n == 0 && wait_ms == 0))
			break;
	}
	return out;
}

} // namespace

int
kqueuex(unsigned flags)
{
	if (flags & ~static_cast<unsigned>(KQUEUE_CLOEXEC)) {
		errno = EINVAL;
		return -1;
	}
	int epfd = epoll_create1((flags & KQUEUE_CLOEXEC) ? EPOLL_CLOEXEC : 0);
	if (epfd == -1)
		return -1;

	// A record for this number belongs to a queue the caller has closed.
	evq_queue *q = evq_find(epfd);
	if (q != nullptr)
		evq_release(q);
	for (int pass = 0; q == nullptr && pass < 2; pass++)
		for (evq_queue &candidate : queues) {
			if (candidate.used && pass == 1 && fd_is_closed(candidate.epfd))
				evq_release(&candidate);
			if (!candidate.used) {
				q = &candidate;
				break;
			}
		}
	if (q == nullptr) {
		close(epfd);
		errno = EMFILE;
		return -1;
	}
	q->used = true;
	q->epfd = epfd;
	q->sigfd = -1;
	sigemptyset(&q->sigs);
	return epfd;
}

int
kevent(int kq, const struct kevent *changelist, int nchanges,
       struct kevent *eventlist, int nevents, const struct timespec *timeout)
{
	evq_queue *q = evq_find(kq);
	if (q == nullptr) {
		errno = EBADF;
		return -1;
	}
	if (nchanges < 0 || nevents < 0) {
		errno = EINVAL;
		return -1;
	}
	if ((nchanges > 0 && changelist == nullptr) || (nevents > 0 && eventlist == nullptr)) {
		errno = EFAULT;
		return -1;
	}

	int out = 0;
	if (nchanges > 0)
		q->hot = nullptr;
	for (int i = 0; i < nchanges; i++) {
		if (evq_apply(q, &changelist[i]) == 0)
			continue;
		if (out == nevents)
			return -1;
		int error = errno;
		eventlist[out] = changelist[i];
		eventlist[out].flags = EV_ERROR;
		eventlist[out].data = error;
		out++;
	}
	if (out > 0 || nevents == 0)
		return out;
	return evq_wait(q, eventlist, nevents, timeout);
}

void
kqueue_restore_sigmask(void)
{
	if (sigmask_saved)
		sigprocmask(SIG_SETMASK, &saved_sigmask, nullptr);
}
