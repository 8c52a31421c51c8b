/*
 * Checks what a kqueue-style queue on Linux reports, and when, using real signals, pipes, timers
 * and forked children. The fixture opens a fresh queue per test and saves the signal state that
 * registrations change. A test submits changes through add(), causes something to happen, then
 * collects events with wait_event(). Silence is checked with a short wait that must return 0, so
 * several tests take a second or more by design. Signal registrations act on the whole process, so
 * the order of saving, registering and restoring matters throughout.
 */
#include "platform/event_queue.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/child.h"
#include "support/e2e.h"

namespace {

struct kevent
make_change(std::uintptr_t ident, std::int16_t filter, std::uint16_t flags,
            std::uint32_t fflags = 0, std::int64_t data = 0)
{
	struct kevent kev;
	EV_SET(&kev, ident, filter, flags, fflags, data, nullptr);
	return kev;
}

// Submits one change with no event list, so a refused change comes back as -1 with errno set.
// Given room for an event, the queue would return the failure as an EV_ERROR record instead.
int
add(int kq, std::uintptr_t ident, std::int16_t filter, std::uint16_t flags,
    std::uint32_t fflags = 0, std::int64_t data = 0)
{
	struct kevent kev = make_change(ident, filter, flags, fflags, data);
	return kevent(kq, &kev, 1, nullptr, 0, nullptr);
}

// One event within ms milliseconds: 1, or 0 when none came.
int
wait_event(int kq, struct kevent *ev, int ms)
{
	// Splits milliseconds into whole seconds and a nanosecond rest: 1500 becomes 1 s and 500000000
	// ns.
	struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
	return kevent(kq, nullptr, 0, ev, 1, &ts);
}

double
seconds_since(std::chrono::steady_clock::time_point start)
{
	return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Loops because a write may be partial; a size of 0 writes nothing. On a blocking pipe that nobody
// reads, the size must fit the free capacity or this hangs. A failed assertion here returns from
// this helper, not from the calling test.
void
write_all(int fd, size_t size)
{
	std::string data(size, 'x');
	size_t done = 0;
	while (done < size) {
		ssize_t n = write(fd, data.data() + done, size - done);
		ASSERT_GT(n, 0) << strerror(errno);
		done += static_cast<size_t>(n);
	}
}

// Packs a signal set into the layout of the SigBlk line in /proc: signal n is bit n - 1, so
// SIGTERM, 15, gives 0x4000. That lets a mask read from a child be compared as a number.
std::uint64_t
mask_bits(const sigset_t *set)
{
	std::uint64_t bits = 0;
	for (int sig = 1; sig <= 64; sig++)
		if (sigismember(set, sig) == 1)
			bits |= 1ULL << (sig - 1);
	return bits;
}

// Registering signals blocks them for the whole process; each test gives the
// process back its mask and dispositions, so tests run together in one
// process do not see each other's signals.
class EventQueueTest : public ::testing::Test {
protected:
	// The mask and dispositions are read before the test registers anything, since a registration
	// changes the mask that TearDown has to put back.
	void SetUp() override
	{
		sigprocmask(SIG_SETMASK, nullptr, &mask_);
		for (size_t i = 0; i < NSIGNALS; i++)
			sigaction(signals_[i], nullptr, &actions_[i]);
		kq_ = kqueuex(KQUEUE_CLOEXEC);
		ASSERT_NE(kq_, -1) << strerror(errno);
	}

	void TearDown() override
	{
		// gtest runs TearDown even after a fatal failure in SetUp, so the queue may never have
		// been opened.
		if (kq_ != -1)
			close(kq_);
		// A signal left pending would act once unblocked; making it
		// ignored discards it.
		struct sigaction ignore = {};
		ignore.sa_handler = SIG_IGN;
		for (size_t i = 0; i < NSIGNALS; i++) {
			// Setting SIG_IGN drops a pending signal even while it is blocked; the second call
			// then brings back the saved action. Both must come before the mask is restored, or a
			// leftover SIGTERM would be delivered with its old disposition.
			sigaction(signals_[i], &ignore, nullptr);
			sigaction(signals_[i], &actions_[i], nullptr);
		}
		sigprocmask(SIG_SETMASK, &mask_, nullptr);
	}

	static constexpr size_t NSIGNALS = 6;
	// A test that registers, raises or handles another signal in this process must add it here, or
	// its disposition and pending state leak into later tests.
	const int signals_[NSIGNALS] = {SIGUSR1, SIGUSR2, SIGTERM, SIGALRM, SIGWINCH, SIGRTMIN};
	int kq_ = -1;
	sigset_t mask_;
	struct sigaction actions_[NSIGNALS];
};

TEST_F(EventQueueTest, SignalIsReportedWhileIgnored)
{
	// Linux throws away an ignored signal at once unless it is blocked. Registration blocks it, so
	// it stays pending for the queue to pick up.
	signal(SIGUSR1, SIG_IGN);
	ASSERT_EQ(add(kq_, SIGUSR1, EVFILT_SIGNAL, EV_ADD), 0) << strerror(errno);
	kill(getpid(), SIGUSR1);

	struct kevent ev;
	// Filling the record with ones makes a field the queue forgets to write show up in the zero
	// and null checks below.
	std::memset(&ev, 0xff, sizeof(ev));
	ASSERT_EQ(wait_event(kq_, &ev, 5000), 1);
	EXPECT_EQ(ev.ident, static_cast<std::uintptr_t>(SIGUSR1));
	EXPECT_EQ(ev.filter, EVFILT_SIGNAL);
	EXPECT_EQ(ev.fflags, 0u);
	EXPECT_EQ(ev.udata, nullptr);
	for (std::uint64_t word : ev.ext)
		EXPECT_EQ(word, 0u);
	EXPECT_EQ(wait_event(kq_, &ev, 200), 0);
}

TEST_F(EventQueueTest, DeliveriesBetweenWaitsComeBackAsOneEventPerSignal)
{
	ASSERT_EQ(add(kq_, SIGUSR1, EVFILT_SIGNAL, EV_ADD), 0);
	ASSERT_EQ(add(kq_, SIGUSR2, EVFILT_SIGNAL, EV_ADD), 0);
	// The kernel keeps one of each standard signal pending, but queues a
	// real-time signal once per delivery.
	int rt = SIGRTMIN;
	ASSERT_EQ(add(kq_, static_cast<std::uintptr_t>(rt), EVFILT_SIGNAL, EV_ADD), 0);
	// The three SIGUSR1 merge in the kernel, but three real-time signals stay queued, so the queue
	// itself has to fold those into one event.
	for (int i = 0; i < 3; i++) {
		kill(getpid(), SIGUSR1);
		kill(getpid(), rt);
	}
	kill(getpid(), SIGUSR2);
	kill(getpid(), SIGUSR2);

	int usr1 = 0, usr2 = 0, rts = 0, others = 0;
	struct kevent ev;
	// Runs until 300 ms pass without an event. The limit of 10 is above the three events expected,
	// so surplus ones are counted while an endless stream still ends.
	for (int i = 0; i < 10 && wait_event(kq_, &ev, 300) == 1; i++) {
		if (ev.filter == EVFILT_SIGNAL && ev.ident == SIGUSR1)
			usr1++;
		else if (ev.filter == EVFILT_SIGNAL && ev.ident == SIGUSR2)
			usr2++;
		else if (ev.filter == EVFILT_SIGNAL && ev.ident == static_cast<std::uintptr_t>(rt))
			rts++;
		else
			others++;
	}
	EXPECT_EQ(usr1, 1);
	EXPECT_EQ(usr2, 1);
	EXPECT_EQ(rts, 1);
	EXPECT_EQ(others, 0);
}

// The mask kqueue_restore_sigmask puts back, learnt at the first signal
// registration of this process; 0 with *known false when none was made yet.
std::uint64_t
restored_mask(bool *known)
{
	// Runs in a child so that the probing leaves this process's mask alone. SIGWINCH is blocked as
	// a marker: if it is still blocked after the restore, no saved mask replaced the current one,
	// and the empty report says so.
	kt::ChildResult r = kt::run_in_child([] {
		sigset_t probe, now;
		sigemptyset(&probe);
		sigaddset(&probe, SIGWINCH);
		sigprocmask(SIG_BLOCK, &probe, nullptr);
		kqueue_restore_sigmask();
		sigprocmask(SIG_SETMASK, nullptr, &now);
		if (sigismember(&now, SIGWINCH) == 1)
			return std::string();
		return std::to_string(mask_bits(&now));
	});
	*known = r.ok() && !r.report.empty();
	return *known ? std::strtoull(r.report.c_str(), nullptr, 10) : 0;
}

// The mask survives fork and exec: without the restore the command would
// start with the supervisor's signals blocked.  A signal that was blocked
// before the first registration stays blocked for the command.
TEST_F(EventQueueTest, ForkedChildGetsOriginalMaskBack)
{
	// Run alone (as ctest does), this test makes the first registration
	// of its process; run after others, the original mask is from then.
	bool known;
	// Has to come before the registrations below, which would themselves make a saved mask exist.
	std::uint64_t earlier = restored_mask(&known);
	sigset_t inherited;
	sigemptyset(&inherited);
	sigaddset(&inherited, SIGUSR2);
	sigprocmask(SIG_BLOCK, &inherited, nullptr);
	ASSERT_EQ(add(kq_, SIGUSR1, EVFILT_SIGNAL, EV_ADD), 0);
	ASSERT_EQ(add(kq_, SIGTERM, EVFILT_SIGNAL, EV_ADD), 0);
	std::uint64_t usr2 = 1ULL << (SIGUSR2 - 1);
	// With no earlier registration, the saved mask is the one in force now, SIGUSR2 included.
	// Starting from an empty mask, the restored case expects 0x800 and the other 0x4a00, which
	// adds SIGUSR1 (0x200) and SIGTERM (0x4000).
	std::uint64_t original = known ? earlier : mask_bits(&mask_) | usr2;
	std::uint64_t registered = (1ULL << (SIGUSR1 - 1)) | (1ULL << (SIGTERM - 1));

	struct { bool restore; std::uint64_t expected; } cases[] = {
		{true, original},
		{false, mask_bits(&mask_) | usr2 | registered},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.restore ? "restored" : "not restored");
		int p[2];
		ASSERT_EQ(pipe(p), 0);
		pid_t pid = fork();
		ASSERT_NE(pid, -1);
		if (pid == 0) {
			if (c.restore)
				kqueue_restore_sigmask();
			dup2(p[1], STDOUT_FILENO);
			// After exec, /proc/self is grep's own entry, so the line shows the mask a command
			// really starts with.
			execlp("grep", "grep", "^SigBlk:", "/proc/self/status", (char *)nullptr);
			_exit(127);
		}
		// While the parent holds this write end, the read loop below would never see the end of
		// the pipe.
		close(p[1]);
		std::string out;
		char buf[256];
		ssize_t n;
		while ((n = read(p[0], buf, sizeof(buf))) > 0)
			out.append(buf, static_cast<size_t>(n));
		close(p[0]);
		int status;
		ASSERT_EQ(waitpid(pid, &status, 0), pid);
		ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
		ASSERT_EQ(out.rfind("SigBlk:", 0), 0u) << out;
		// Skips the seven characters of "SigBlk:"; strtoull passes over the tab and reads the rest
		// as hexadecimal.
		std::uint64_t seen = std::strtoull(out.c_str() + 7, nullptr, 16);
		EXPECT_EQ(seen, c.expected) << std::hex << seen << " != " << c.expected;
	}
}

TEST_F(EventQueueTest, EndOfPipeIsReportedOnceWithClear)
{
	struct {
		const char *name;
		size_t before_end;
		std::uint16_t flags;
		bool end_again;
	} cases[] = {
		{"end at once", 0, EV_ADD | EV_CLEAR, false},
		{"data then end", 5, EV_ADD | EV_CLEAR, false},
		{"without clear the end stays", 0, EV_ADD, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		int p[2];
		ASSERT_EQ(pipe(p), 0);
		ASSERT_EQ(add(kq_, p[0], EVFILT_READ, c.flags), 0);
		write_all(p[1], c.before_end);
		close(p[1]);

		struct kevent ev;
		char buf[64];
		if (c.before_end > 0) {
			// Data and end are both present by now, yet the data must come first with its byte
			// count; the end follows as a separate event with a count of 0.
			ASSERT_EQ(wait_event(kq_, &ev, 2000), 1);
			EXPECT_EQ(ev.data, static_cast<std::int64_t>(c.before_end));
			EXPECT_EQ(read(p[0], buf, sizeof(buf)), static_cast<ssize_t>(c.before_end));
		}
		ASSERT_EQ(wait_event(kq_, &ev, 2000), 1);
		EXPECT_EQ(ev.ident, static_cast<std::uintptr_t>(p[0]));
		EXPECT_EQ(ev.filter, EVFILT_READ);
		EXPECT_EQ(ev.data, 0);
		// The end is a lasting condition. With EV_CLEAR it is reported on the change alone,
		// without it on each wait.
		EXPECT_EQ(wait_event(kq_, &ev, 200), c.end_again ? 1 : 0);
		close(p[0]);
	}
}

TEST_F(EventQueueTest, DataLeftByOneReadIsReportedAgain)
{
	int p[2];
	ASSERT_EQ(pipe(p), 0);
	ASSERT_EQ(add(kq_, p[0], EVFILT_READ, EV_ADD | EV_CLEAR), 0);
	write_all(p[1], 10000);

	struct kevent ev;
	char buf[10000];
	ASSERT_EQ(wait_event(kq_, &ev, 2000), 1);
	EXPECT_EQ(ev.data, 10000);
	// Takes part of the data and nothing new is written, so plain edge triggering would stay
	// silent here. The queue must still report the remaining 10000 - 4095 = 5905 bytes.
	ASSERT_EQ(read(p[0], buf, 4095), 4095);
	ASSERT_EQ(wait_event(kq_, &ev, 2000), 1);
	EXPECT_EQ(ev.ident, static_cast<std::uintptr_t>(p[0]));
	EXPECT_EQ(ev.data, 5905);
	ASSERT_EQ(read(p[0], buf, sizeof(buf)), 5905);
	// Everything read, writer still open: nothing to report.
	EXPECT_EQ(wait_event(kq_, &ev, 200), 0);
	close(p[0]);
	close(p[1]);
}

// A full pipe registered for writing is reported once it has room again,
// once with EV_ONESHOT; EV_DELETE takes a read registration back, so data
// waiting is no longer reported, and deleting what is not registered is
// ENOENT.
TEST_F(EventQueueTest, WriteRoomIsReportedAndDeleteEndsARegistration)
{
	int p[2];
	// Non-blocking, so the loop that fills the pipe ends with a failed write instead of hanging.
	ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);
	std::string block(65536, 'x');
	while (write(p[1], block.data(), block.size()) > 0)
		;
	ASSERT_EQ(add(kq_, p[1], EVFILT_WRITE, EV_ADD | EV_ONESHOT), 0);
	struct kevent ev;
	EXPECT_EQ(wait_event(kq_, &ev, 200), 0) << "a full pipe reported writable";
	char buf[65536];
	ASSERT_GT(read(p[0], buf, sizeof(buf)), 0);
	ASSERT_EQ(wait_event(kq_, &ev, 2000), 1);
	EXPECT_EQ(ev.filter, EVFILT_WRITE);
	EXPECT_EQ(ev.ident, static_cast<std::uintptr_t>(p[1]));
	EXPECT_EQ(wait_event(kq_, &ev, 200), 0) << "a one-shot write event came twice";

	int q[2];
	ASSERT_EQ(pipe(q), 0);
	ASSERT_EQ(add(kq_, q[0], EVFILT_READ, EV_ADD | EV_CLEAR), 0);
	write_all(q[1], 100);
	ASSERT_EQ(wait_event(kq_, &ev, 2000), 1);
	// The 100 bytes are still unread, so the silence that follows comes from the delete and not
	// from an empty pipe.
	ASSERT_EQ(add(kq_, q[0], EVFILT_READ, EV_DELETE), 0);
	EXPECT_EQ(wait_event(kq_, &ev, 200), 0) << "a deleted registration still reports";
	EXPECT_EQ(add(kq_, q[0], EVFILT_READ, EV_DELETE), -1);
	EXPECT_EQ(errno, ENOENT);
	ASSERT_EQ(add(kq_, q[0], EVFILT_READ, EV_ADD | EV_CLEAR), 0);
	ASSERT_EQ(wait_event(kq_, &ev, 2000), 1) << "the data waiting is reported once added again";
	EXPECT_EQ(ev.data, 100);
	for (int fd : {p[0], p[1], q[0], q[1]})
		close(fd);
}

// A pipe that is never empty must not keep a signal waiting: a relay that
// reads one buffer per event would otherwise never hear of SIGTERM.  The
// signal comes after no more than a streak of reports.
TEST_F(EventQueueTest, SignalIsServedWhileAPipeStaysReady)
{
	int p[2];
	ASSERT_EQ(pipe(p), 0);
	// The pipe must hold the whole 1 MiB, because write_all fills it before anything is read.
	// fcntl returns the capacity actually set.
	ASSERT_GE(fcntl(p[0], F_SETPIPE_SZ, 1 << 20), 1 << 20);
	ASSERT_EQ(add(kq_, p[0], EVFILT_READ, EV_ADD | EV_CLEAR), 0);
	ASSERT_EQ(add(kq_, SIGUSR1, EVFILT_SIGNAL, EV_ADD), 0);
	write_all(p[1], 1 << 20);

	struct kevent ev;
	char buf[4095];
	ASSERT_EQ(wait_event(kq_, &ev, 2000), 1);
	ASSERT_EQ(ev.filter, EVFILT_READ);
	ASSERT_EQ(read(p[0], buf, sizeof(buf)), 4095);
	// Sent after the first read, when the pipe is already being reported again and again, so the
	// signal has to break into a running streak.
	ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
	int reads = 0;
	for (;;) {
		ASSERT_EQ(wait_event(kq_, &ev, 2000), 1);
		if (ev.filter == EVFILT_SIGNAL)
			break;
		ASSERT_EQ(ev.filter, EVFILT_READ);
		// The count stays exact while the reads go on.
		ASSERT_EQ(ev.data, (1 << 20) - 4095 * (reads + 1));
		ASSERT_EQ(read(p[0], buf, sizeof(buf)), 4095);
		ASSERT_LE(++reads, KQUEUE_READ_STREAK) << "the signal waits behind the pipe";
	}
	EXPECT_EQ(ev.ident, static_cast<std::uintptr_t>(SIGUSR1));
	std::printf("signal served after %d more reads of a ready pipe\n", reads);
	close(p[0]);
	close(p[1]);
}

TEST_F(EventQueueTest, ReadEventDataIsTheByteCount)
{
	for (size_t size : {1u, 4095u, 4096u, 32768u}) {
		SCOPED_TRACE(size);
		int p[2];
		ASSERT_EQ(pipe(p), 0);
		ASSERT_EQ(add(kq_, p[0], EVFILT_READ, EV_ADD | EV_CLEAR), 0);
		write_all(p[1], size);
		struct kevent ev;
		ASSERT_EQ(wait_event(kq_, &ev, 2000), 1);
		EXPECT_EQ(ev.filter, EVFILT_READ);
		EXPECT_EQ(ev.data, static_cast<std::int64_t>(size));
		close(p[0]);
		close(p[1]);
	}
}

// epoll forgets a registration only when no process holds the open file any
// more; here a forked child holds copies of both ends of the closed pipe and
// writes into it while the number is already the next pipe's.
TEST_F(EventQueueTest, ClosingDescriptorEndsItsRegistration)
{
	for (bool reregister : {true, false}) {
		SCOPED_TRACE(reregister ? "number registered again" : "number reused unregistered");
		// The child uses a to write stale data, go tells it when to write and, by closing, when to
		// exit, and ack tells the parent the write is done.
		int a[2], go[2], ack[2];
		ASSERT_EQ(pipe(a), 0);
		ASSERT_EQ(pipe(go), 0);
		ASSERT_EQ(pipe(ack), 0);
		int num = a[0];
		ASSERT_EQ(add(kq_, num, EVFILT_READ, EV_ADD | EV_CLEAR), 0);

		pid_t pid = fork();
		ASSERT_NE(pid, -1);
		if (pid == 0) {
			char c;
			// Without this close the child would hold go open itself and never see its end.
			close(go[1]);
			if (read(go[0], &c, 1) != 1)
				_exit(1);
			if (write(a[1], "stale!!", 7) != 7 || write(ack[1], "k", 1) != 1)
				_exit(1);
			while (read(go[0], &c, 1) > 0) {
			}
			_exit(0);
		}
		close(go[0]);
		close(ack[1]);
		close(a[0]);
		close(a[1]);

		int b[2];
		ASSERT_EQ(pipe(b), 0);
		// Moves the new pipe so that its read end has the old number, whatever numbers pipe() gave
		// out. If the write end landed there, it is duplicated before the close, so the copy
		// cannot get the same number again.
		if (b[1] == num) {
			int w = dup(b[1]);
			close(b[1]);
			b[1] = w;
		}
		if (b[0] != num) {
			ASSERT_EQ(dup2(b[0], num), num);
			close(b[0]);
			b[0] = num;
		}
		if (reregister) {
			ASSERT_EQ(add(kq_, num, EVFILT_READ, EV_ADD | EV_CLEAR), 0) << strerror(errno);
		}

		char c;
		ASSERT_EQ(write(go[1], "g", 1), 1);
		// Waits until the stale bytes are surely in the old pipe; otherwise the silence checked
		// next could just mean the child was slow.
		ASSERT_EQ(read(ack[0], &c, 1), 1);
		struct kevent ev;
		EXPECT_EQ(wait_event(kq_, &ev, 300), 0) << "reported ident " << ev.ident
		                                          << " data " << ev.data;

		ASSERT_EQ(write(b[1], "new", 3), 3);
		// The old registration must not pass to the new pipe, so without a new add even fresh data
		// goes unreported.
		int n = wait_event(kq_, &ev, reregister ? 2000 : 300);
		if (reregister) {
			ASSERT_EQ(n, 1);
			EXPECT_EQ(ev.ident, static_cast<std::uintptr_t>(num));
			EXPECT_EQ(ev.data, 3);
		} else {
			EXPECT_EQ(n, 0);
		}

		// Ends the child's read loop; waiting for the child before this would hang.
		close(go[1]);
		int status;
		ASSERT_EQ(waitpid(pid, &status, 0), pid);
		EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
		close(ack[0]);
		close(b[0]);
		close(b[1]);
	}
}

TEST_F(EventQueueTest, OneShotTimerFiresOnce)
{
	auto start = std::chrono::steady_clock::now();
	ASSERT_EQ(add(kq_, 0, EVFILT_TIMER, EV_ADD | EV_ONESHOT, NOTE_SECONDS, 1), 0);
	struct kevent ev;
	ASSERT_EQ(wait_event(kq_, &ev, 5000), 1);
	double elapsed = seconds_since(start);
	EXPECT_EQ(ev.filter, EVFILT_TIMER);
	EXPECT_EQ(ev.ident, 0u);
	EXPECT_EQ(ev.data, 1);
	EXPECT_GE(elapsed, 0.9);
	EXPECT_LE(elapsed, 4.0);
	// Longer than the one-second period, so a repeating timer would be caught.
	EXPECT_EQ(wait_event(kq_, &ev, 1500), 0);
}

TEST_F(EventQueueTest, TimerAddedAgainReplacesTheFirst)
{
	auto start = std::chrono::steady_clock::now();
	ASSERT_EQ(add(kq_, 0, EVFILT_TIMER, EV_ADD | EV_ONESHOT, NOTE_SECONDS, 1), 0);
	ASSERT_EQ(add(kq_, 0, EVFILT_TIMER, EV_ADD | EV_ONESHOT, NOTE_SECONDS, 2), 0);
	struct kevent ev;
	ASSERT_EQ(wait_event(kq_, &ev, 6000), 1);
	EXPECT_EQ(ev.filter, EVFILT_TIMER);
	// Both adds use ident 0, so the second replaces the first. An event after about one second
	// would mean the old timer survived.
	EXPECT_GE(seconds_since(start), 1.9);
	EXPECT_EQ(wait_event(kq_, &ev, 1500), 0);
}

// Signals, pipe data and a timer all ready at once: none is lost and none
// doubled, whether the event list holds one record or several.
TEST_F(EventQueueTest, EventsReadyTogetherAllComeOut)
{
	for (int nevents : {1, 8}) {
		SCOPED_TRACE(nevents);
		int p[2];
		ASSERT_EQ(pipe(p), 0);
		ASSERT_EQ(add(kq_, SIGUSR1, EVFILT_SIGNAL, EV_ADD), 0);
		ASSERT_EQ(add(kq_, p[0], EVFILT_READ, EV_ADD | EV_CLEAR), 0);
		// A delay of 0 expires at once, so the timer is ready together with the signal and the
		// data.
		ASSERT_EQ(add(kq_, 7, EVFILT_TIMER, EV_ADD | EV_ONESHOT, 0, 0), 0);
		write_all(p[1], 4);
		kill(getpid(), SIGUSR1);

		int signals = 0, reads = 0, timers = 0;
		struct kevent evs[8];
		struct timespec ts = {0, 300 * 1000000L};
		int n;
		// With room for one record, the three events need three calls; with room for eight, they
		// may share one. The loop stops after 300 ms without an event.
		for (int round = 0; round < 10 && (n = kevent(kq_, nullptr, 0, evs, nevents, &ts)) > 0; round++)
			for (int i = 0; i < n; i++) {
				if (evs[i].filter == EVFILT_SIGNAL && evs[i].ident == SIGUSR1)
					signals++;
				if (evs[i].filter == EVFILT_TIMER && evs[i].ident == 7)
					timers++;
				if (evs[i].filter == EVFILT_READ) {
					char buf[4];
					// Drains the pipe, since data left behind would be reported again and counted
					// twice.
					EXPECT_EQ(read(p[0], buf, sizeof(buf)), 4);
					reads++;
				}
			}
		EXPECT_EQ(signals, 1);
		EXPECT_EQ(reads, 1);
		EXPECT_EQ(timers, 1);
		close(p[0]);
		close(p[1]);
	}
}

TEST_F(EventQueueTest, UnpollableDescriptorIsRefused)
{
	kt::TempDir dir;
	kt::write_file(dir / "plain", "text\n");
	for (std::string path : {std::string("/dev/null"), dir / "plain"}) {
		SCOPED_TRACE(path);
		int fd = open(path.c_str(), O_RDONLY);
		ASSERT_NE(fd, -1);
		errno = 0;
		// epoll refuses files that have no poll support with EPERM, and the queue must pass that
		// on instead of accepting a registration that never fires.
		EXPECT_EQ(add(kq_, fd, EVFILT_READ, EV_ADD | EV_CLEAR), -1);
		EXPECT_EQ(errno, EPERM);
		close(fd);
	}
}

TEST_F(EventQueueTest, FailedChangeIsAnErrorOrAnErrorEvent)
{
	struct {
		const char *name;
		struct kevent change;
		int error;
	} cases[] = {
		{"SIGKILL", make_change(SIGKILL, EVFILT_SIGNAL, EV_ADD), EINVAL},
		{"signal 0", make_change(0, EVFILT_SIGNAL, EV_ADD), EINVAL},
		{"signal past the last", make_change(NSIG, EVFILT_SIGNAL, EV_ADD), EINVAL},
		{"no EV_ADD", make_change(SIGUSR1, EVFILT_SIGNAL, 0), EINVAL},
		{"unknown filter", make_change(SIGUSR1, -99, EV_ADD), EINVAL},
		{"closed descriptor", make_change(999, EVFILT_READ, EV_ADD), EBADF},
		{"timer unit", make_change(0, EVFILT_TIMER, EV_ADD, 0x40, 1), EINVAL},
		{"negative timer", make_change(0, EVFILT_TIMER, EV_ADD, NOTE_SECONDS, -1), EINVAL},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		errno = 0;
		EXPECT_EQ(kevent(kq_, &c.change, 1, nullptr, 0, nullptr), -1);
		EXPECT_EQ(errno, c.error);

		struct kevent ev;
		std::memset(&ev, 0, sizeof(ev));
		struct timespec ts = {0, 0};
		// The same change again, now with room for an event: the call succeeds and the record
		// carries the error number in data, with the ident and filter of the refused change.
		ASSERT_EQ(kevent(kq_, &c.change, 1, &ev, 1, &ts), 1);
		EXPECT_EQ(ev.flags, EV_ERROR);
		EXPECT_EQ(ev.data, c.error);
		EXPECT_EQ(ev.ident, c.change.ident);
		EXPECT_EQ(ev.filter, c.change.filter);
	}
}

// Does nothing, but has to exist: an ignored signal would not interrupt the wait, and the default
// action of SIGALRM would end the process.
void
on_alarm(int)
{
}

TEST_F(EventQueueTest, WaitIsInterruptedByAHandledSignal)
{
	struct sigaction sa = {};
	sa.sa_handler = on_alarm;
	ASSERT_EQ(sigaction(SIGALRM, &sa, nullptr), 0);
	struct itimerval it = {};
	it.it_value.tv_usec = 100000;
	ASSERT_EQ(setitimer(ITIMER_REAL, &it, nullptr), 0);

	struct kevent ev;
	errno = 0;
	// SIGALRM is not registered with the queue, so it is delivered to the handler. With no timeout
	// and no registrations, the alarm after 100 ms is what ends this wait.
	EXPECT_EQ(kevent(kq_, nullptr, 0, &ev, 1, nullptr), -1);
	EXPECT_EQ(errno, EINTR);
	it = {};
	setitimer(ITIMER_REAL, &it, nullptr);
}

bool
is_cloexec(int fd)
{
	int flags = fcntl(fd, F_GETFD);
	return flags != -1 && (flags & FD_CLOEXEC);
}

// Nothing the queue opens may reach the command it runs.
TEST_F(EventQueueTest, QueueDescriptorsAreCloseOnExec)
{
	EXPECT_TRUE(is_cloexec(kq_));
	int plain = kqueuex(0);
	ASSERT_NE(plain, -1);
	EXPECT_FALSE(is_cloexec(plain));
	// Closed before the scan below, which would otherwise find this queue without the flag and
	// fail.
	close(plain);
	errno = 0;
	EXPECT_EQ(kqueuex(2), -1);
	EXPECT_EQ(errno, EINVAL);

	// These two registrations make the queue open its signal and timer descriptors, so the scan
	// has something to find; the 60 seconds keep the timer from firing meanwhile.
	ASSERT_EQ(add(kq_, SIGUSR1, EVFILT_SIGNAL, EV_ADD), 0);
	ASSERT_EQ(add(kq_, 0, EVFILT_TIMER, EV_ADD | EV_ONESHOT, NOTE_SECONDS, 60), 0);
	int signalfds = 0, timerfds = 0;
	DIR *dir = opendir("/proc/self/fd");
	ASSERT_NE(dir, nullptr);
	while (struct dirent *entry = readdir(dir)) {
		int fd = std::atoi(entry->d_name);
		// Skips "." and ".." as well as the descriptor that this listing itself uses.
		if (entry->d_name[0] == '.' || fd == dirfd(dir))
			continue;
		char target[256];
		std::string link = std::string("/proc/self/fd/") + entry->d_name;
		ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
		if (n <= 0)
			continue;
		// readlink does not terminate the string, so the length it returned is used.
		std::string what(target, static_cast<size_t>(n));
		if (what.find("[signalfd]") == std::string::npos &&
		    what.find("[timerfd]") == std::string::npos &&
		    what.find("[eventpoll]") == std::string::npos)
			continue;
		signalfds += what.find("[signalfd]") != std::string::npos;
		timerfds += what.find("[timerfd]") != std::string::npos;
		EXPECT_TRUE(is_cloexec(fd)) << what << " on " << fd;
	}
	closedir(dir);
	// Without these counts the test would also pass if the scan had matched nothing.
	EXPECT_GE(signalfds, 1);
	EXPECT_GE(timerfds, 1);
}

} // namespace
