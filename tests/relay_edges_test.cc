// The relay at its edges, end to end: a descendant that keeps writing after
// the child's end, a standard output that is non-blocking (a disk that
// fills in the middle of a chunk: full_disk_test.cc).  Nothing may be lost
// that could be kept, no line may be cut, and the supervisor must not be
// held for ever.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/e2e.h"
#include "support/flood_stream.h"
#include "support/procfs.h"
#include "support/reaper.h"
#include "support/supervision.h"

namespace {

constexpr std::uint64_t KIB = 1024;
constexpr std::uint64_t MIB = 1024 * KIB;

// The start of what probe's writer sends: "behind N\n" for N from 0.
std::string behind_lines(std::size_t size)
{
	std::string s;
	for (unsigned long long n = 0; s.size() < size; n++)
		s += "behind " + std::to_string(n) + "\n";
	s.resize(size);
	return s;
}

// The child ends with its pipe full and a descendant that goes on writing
// (a daemon's worker, a "cmd &" in a script).  What was in the pipe is
// relayed; the cycle then ends, and the writer meets a closed pipe.
TEST(RelayEdges, DrainAtTheChildsEndStopsAfterTheBytesThatWereThere)
{
	constexpr std::uint64_t WRITER_BYTES = 64 * MIB;
	// What the supervisor asks for its pipe, plus a few reads that may come
	// before SIGCHLD, plus the partial line held.
	constexpr std::uint64_t BOUND = MIB + 64 * KIB;
	kt::Supervision s;
	const std::string go = s / "go", writers = s / "writers";
	s.start({"-o", s.out(), "-p", s.child_pidfile(), "-P", s.supervisor_pidfile()},
	    {"wait-file", go, "writer", std::to_string(WRITER_BYTES), writers});
	pid_t sup = s.supervisor();
	pid_t child = s.child();
	ASSERT_GT(sup, 0);
	ASSERT_GT(child, 0);
	// Stopped, the supervisor reads nothing: the pipe fills behind the
	// child's end, and SIGCHLD waits.
	ASSERT_EQ(kill(sup, SIGSTOP), 0);
	kt::write_file(go, "");
	EXPECT_TRUE(kt::wait_until([&] { return kt::proc_status_field(child, "State").starts_with("Z"); }))
	    << "the child did not end";
	kt::wait_until([] { return false; }, 0.3); // the writer fills the pipe
	ASSERT_EQ(kill(sup, SIGCONT), 0);
	ASSERT_TRUE(s.ordinary_end(60).has_value()) << s.diagnostics();

	std::string got = kt::read_file(s.out());
	EXPECT_GT(got.size(), 0u);
	EXPECT_LE(got.size(), BOUND) << "the drain went on reading what the writer wrote after";
	EXPECT_TRUE(got == behind_lines(got.size())) << "not the start of the writer's lines";
	std::istringstream pids(kt::read_file(writers));
	for (pid_t pid; pids >> pid;)
		if (kt::process_alive(pid))
			kill(pid, SIGKILL);
	EXPECT_TRUE(s.wait_all_ended());
	std::printf("drain: %zu bytes relayed after the child's end with a writer behind it "
	    "(bound %llu)\n", got.size(), static_cast<unsigned long long>(BOUND));
}

// kestul inherits a standard output that is non-blocking (a terminal
// multiplexer, a parent that set O_NONBLOCK on a shared pipe) and a reader
// slower than the child: every byte still arrives, in order.
TEST(RelayEdges, NonBlockingStandardOutputLosesNothing)
{
	constexpr std::uint64_t SEED = 0x6e6f6e626cULL;
	constexpr std::uint64_t BYTES = 2 * MIB;
	kt::TempDir dir;
	int fds[2];
	ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
	kt::Reaper reaper;
	kt::SpawnOptions opts;
	opts.cwd = dir.path();
	opts.stdout_path = "/proc/self/fd/" + std::to_string(fds[1]);
	opts.stderr_path = dir / "stderr";
	opts.before_exec = [] {
		int fl = fcntl(STDOUT_FILENO, F_GETFL);
		return fl != -1 && fcntl(STDOUT_FILENO, F_SETFL, fl | O_NONBLOCK) == 0;
	};
	pid_t invoker = reaper.spawn({kt::kestul_binary(), "-P", dir / "sup.pid", "--",
	                              kt::test_program("flood"), std::to_string(SEED),
	                              std::to_string(BYTES), dir / "written"},
	                             opts);
	ASSERT_GT(invoker, 0);
	close(fds[1]);

	// The reader: a small read, then a pause, until every writer is gone.
	std::string got;
	char buf[4096];
	auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
	for (;;) {
		struct pollfd p = {fds[0], POLLIN, 0};
		ASSERT_EQ(poll(&p, 1, 60000), 1) << "no end of the output";
		ssize_t n = read(fds[0], buf, sizeof(buf));
		ASSERT_GE(n, 0);
		if (n == 0)
			break;
		got.append(buf, static_cast<std::size_t>(n));
		ASSERT_LT(std::chrono::steady_clock::now(), give_up);
		usleep(300);
	}
	close(fds[0]);
	ASSERT_EQ(kt::read_file(dir / "written"), std::to_string(BYTES) + "\n");
	kt::write_file(dir / "got", got);
	EXPECT_EQ(got.size(), BYTES);
	EXPECT_EQ(kt::compare_with_flood(SEED, {dir / "got"}, BYTES), "");
	EXPECT_EQ(kt::read_file(dir / "stderr"), "");
}

} // namespace
