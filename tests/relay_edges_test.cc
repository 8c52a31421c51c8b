// The relay at its edges, end to end: a descendant that keeps writing after
// the child's end, a standard output that is non-blocking, a disk that
// fills in the middle of a chunk.  Nothing may be lost that could be kept,
// no line may be cut, and the supervisor must not be held for ever.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/e2e.h"
#include "support/fake_users.h"
#include "support/flood_stream.h"
#include "support/full_disk.h"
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

// The disk fills while the child writes; once there is room again the file
// goes on.  Lines are lost whole or kept whole: none is cut, and none runs
// into the next.
TEST(RelayEdges, FullDiskKeepsWholeLinesOnly)
{
	if (!kt::is_root())
		GTEST_SKIP() << "needs root: mounts a tiny tmpfs in a private mount namespace";
	constexpr int LINES = 3000;
	// With -d a stamped chunk is longer than the line buffer: the tail
	// kept must still make the cut line whole.
	for (bool stamped : {false, true}) {
	SCOPED_TRACE(stamped ? "with -d" : "without -d");
	kt::TempDir dir, logs;
	const std::string small = dir / "small";
	ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
	kt::Reaper reaper;
	kt::SpawnOptions opts;
	opts.cwd = dir.path();
	opts.stderr_path = logs / "stderr";
	// 32 KiB of room for the output file, then full: the lines of the first
	// batch, about 150 KiB, fill it in the middle of a chunk.
	opts.before_exec = [small] {
		return kt::enter_private_mount_namespace() &&
		       mount("kestul-full", small.c_str(), "tmpfs", 0, "size=64k,mode=0755") == 0 &&
		       kt::fill_up(small) && truncate((small + "/filler").c_str(), 32 * 1024) == 0;
	};
	const std::string room = dir / "room", done = dir / "done";
	const std::string after = "after the room";
	std::vector<std::string> argv = {kt::kestul_binary(), "-o", "small/out", "-P", "sup.pid", "--",
	                                 kt::test_program("probe"), "lines", std::to_string(LINES),
	                                 "wait-file", room, "out", after, "wait-file", done};
	if (stamped)
		argv.insert(argv.begin() + 1, "-d");
	pid_t invoker = reaper.spawn(argv, opts);
	ASSERT_GT(invoker, 0);
	auto status = reaper.status_of(invoker, 30);
	ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
	    << kt::read_file(logs / "stderr");
	pid_t sup = 0;
	ASSERT_TRUE(kt::wait_until([&] { return (sup = kt::read_pid_file(dir / "sup.pid")) > 0; }));
	// The mount exists only in the supervisor's namespace; reach it there.
	const std::string out = "/proc/" + std::to_string(sup) + "/root" + small + "/out";
	const std::string warning = "kestul: write: No space left on device\n";
	ASSERT_TRUE(kt::wait_until([&] { return kt::count_of(kt::read_file(logs / "stderr"), warning) > 0; }))
	    << kt::read_file(logs / "stderr");
	kt::wait_until([] { return false; }, 0.5); // the rest of the first batch
	ASSERT_EQ(unlink(("/proc/" + std::to_string(sup) + "/root" + small + "/filler").c_str()), 0);
	kt::write_file(room, "");
	ASSERT_TRUE(kt::wait_until([&] { return kt::read_file(out).ends_with(after + "\n"); }))
	    << "nothing written once there is room again";
	std::string got = kt::read_file(out);
	kt::write_file(done, "");
	auto end = reaper.status_of(sup, 30);
	ASSERT_TRUE(end && WIFEXITED(*end) && WEXITSTATUS(*end) == 1) << kt::read_file(logs / "stderr");

	std::string err = kt::read_file(logs / "stderr");
	int warnings = kt::count_of(err, warning);
	EXPECT_EQ(err.size(), warning.size() * warnings) << "nothing but the warnings:\n" << err;
	// Every line is one the child wrote, whole, in order; the last is the
	// one written after the room was made.
	std::istringstream lines(got.substr(0, got.rfind('\n', got.size() - after.size() - 2) + 1));
	const std::regex whole(stamped ? "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\\.[0-9]{6}[+-][0-9]{2}:[0-9]{2} "
	                                 "line ([0-9]+) (x*)"
	                               : "line ([0-9]+) (x*)");
	int last = -1, kept = 0;
	for (std::string line; std::getline(lines, line);) {
		std::smatch m;
		ASSERT_TRUE(std::regex_match(line, m, whole)) << "cut: " << line;
		int k = std::stoi(m[1]);
		EXPECT_EQ(m[2].length(), static_cast<std::size_t>(k % 97)) << "cut: " << line;
		EXPECT_GT(k, last) << line;
		last = k;
		kept++;
	}
	EXPECT_LT(kept, LINES) << "the disk never filled";
	std::printf("full disk%s: %d of %d lines kept whole in a 32 KiB file, %d warnings, none cut\n",
	    stamped ? " with -d" : "", kept, LINES, warnings);
	}
}

} // namespace
