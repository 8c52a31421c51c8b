#include "platform/pidfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/e2e.h"

namespace {

// A forked process that runs setup, reports whether it succeeded, then
// keeps everything it holds (inherited descriptors included) until
// release() lets it end.
class Holder {
public:
	explicit Holder(const std::function<bool()> &setup)
	{
		int ready[2], go[2];
		if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(go, O_CLOEXEC) != 0)
			std::abort();
		pid_ = fork();
		if (pid_ == 0) {
			close(ready[0]);
			close(go[1]);
			char ok = setup() ? 1 : 0;
			(void)!write(ready[1], &ok, 1);
			char c;
			while (read(go[0], &c, 1) > 0)
				;
			_exit(0);
		}
		close(ready[1]);
		close(go[0]);
		go_ = go[1];
		char ok = 0;
		ready_ = read(ready[0], &ok, 1) == 1 && ok == 1;
		close(ready[0]);
	}
	~Holder() { release(); }
	Holder(const Holder &) = delete;
	Holder &operator=(const Holder &) = delete;

	pid_t pid() const { return pid_; }
	bool ready() const { return ready_; }
	void release()
	{
		if (go_ < 0)
			return;
		close(go_);
		go_ = -1;
		waitpid(pid_, nullptr, 0);
	}

private:
	pid_t pid_ = -1;
	int go_ = -1;
	bool ready_ = false;
};

std::string pid_line(pid_t pid) { return std::to_string(pid) + "\n"; }

// Expects pidfile_open to report the file as held, and returns otherpid.
pid_t held_by(const std::string &path)
{
	pid_t other = -1;
	errno = 0;
	struct pidfh *pfh = pidfile_open(path.c_str(), 0600, &other);
	EXPECT_EQ(pfh, nullptr);
	EXPECT_EQ(errno, EEXIST);
	pidfile_close(pfh);
	return other;
}

TEST(Pidfile, HeldByAnotherProcessNamesItAndKeepsItsContent)
{
	kt::TempDir dir;
	const std::string path = dir / "job.pid";
	Holder holder([&] {
		struct pidfh *pfh = pidfile_open(path.c_str(), 0600, nullptr);
		if (pfh == nullptr || pidfile_write(pfh) != 0)
			return false;
		// Another descriptor of the same file, opened and closed: this
		// is what would drop a per-process record lock.
		close(open(path.c_str(), O_RDONLY));
		return true;
	});
	ASSERT_TRUE(holder.ready());

	EXPECT_EQ(held_by(path), holder.pid());
	EXPECT_EQ(kt::read_file(path), pid_line(holder.pid()));

	holder.release();
	struct pidfh *pfh = pidfile_open(path.c_str(), 0600, nullptr);
	ASSERT_NE(pfh, nullptr) << strerror(errno);
	EXPECT_EQ(kt::read_file(path), "") << "a stale pid outlived the new lock";
	EXPECT_EQ(pidfile_remove(pfh), 0);
	EXPECT_FALSE(kt::file_exists(path));
}

TEST(Pidfile, LockLivesOnInAForkedCopyAfterTheOpenerCloses)
{
	kt::TempDir dir;
	const std::string path = dir / "job.pid";
	struct pidfh *pfh = pidfile_open(path.c_str(), 0600, nullptr);
	ASSERT_NE(pfh, nullptr) << strerror(errno);
	Holder child([] { return true; });
	ASSERT_TRUE(child.ready());
	EXPECT_EQ(pidfile_close(pfh), 0);

	// Nobody wrote a pid: the attempt waits briefly, then reports none.
	auto start = std::chrono::steady_clock::now();
	EXPECT_EQ(held_by(path), 0);
	EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

	child.release();
	pfh = pidfile_open(path.c_str(), 0600, nullptr);
	EXPECT_NE(pfh, nullptr) << "lock not released when the last copy closed";
	pidfile_remove(pfh);
}

TEST(Pidfile, HolderBetweenTruncateAndWriteIsStillNamed)
{
	kt::TempDir dir;
	const std::string path = dir / "job.pid";
	Holder holder([&] {
		struct pidfh *pfh = pidfile_open(path.c_str(), 0600, nullptr);
		if (pfh == nullptr)
			return false;
		// Report ready while the file is still empty, write a little later.
		std::thread([pfh] {
			std::this_thread::sleep_for(std::chrono::milliseconds(40));
			pidfile_write(pfh);
		}).detach();
		return true;
	});
	ASSERT_TRUE(holder.ready());
	EXPECT_EQ(held_by(path), holder.pid());
}

TEST(Pidfile, WriteReplacesContentAlsoFromAForkedChild)
{
	kt::TempDir dir;
	const std::string path = dir / "job.pid";
	struct pidfh *pfh = pidfile_open(path.c_str(), 0600, nullptr);
	ASSERT_NE(pfh, nullptr) << strerror(errno);

	ASSERT_EQ(pidfile_write(pfh), 0);
	EXPECT_EQ(kt::read_file(path), pid_line(getpid()));

	// Longer than any pid, and the shared offset moved past it.
	ASSERT_EQ(write(pidfile_fileno(pfh), "99999999999999\n", 15), 15);
	Holder child([pfh] { return pidfile_write(pfh) == 0; });
	ASSERT_TRUE(child.ready());
	EXPECT_EQ(kt::read_file(path), pid_line(child.pid()));

	ASSERT_EQ(pidfile_write(pfh), 0);
	EXPECT_EQ(kt::read_file(path), pid_line(getpid()));
	child.release();
	pidfile_remove(pfh);
}

TEST(Pidfile, NullHandlesAndFailures)
{
	EXPECT_EQ(pidfile_write(nullptr), 0);
	EXPECT_EQ(pidfile_remove(nullptr), 0);
	EXPECT_EQ(pidfile_close(nullptr), 0);
	errno = 0;
	EXPECT_EQ(pidfile_fileno(nullptr), -1);
	EXPECT_EQ(errno, EINVAL);

	kt::TempDir dir;
	pid_t other = -1;
	errno = 0;
	EXPECT_EQ(pidfile_open((dir / "missing/job.pid").c_str(), 0600, &other), nullptr);
	EXPECT_EQ(errno, ENOENT);
	EXPECT_EQ(other, -1) << "otherpid is only for EEXIST";
}

// A path that never names the file just locked (some FUSE and overlay
// mounts) must end in the pidfile error, not in an endless retry.
TEST(Pidfile, GivesUpWhenThePathNeverNamesTheFileLocked)
{
	kt::TempDir dir;
	kt::RunOptions opts;
	opts.timeout_seconds = 10;
	auto r = kt::run({kt::test_program("unsettled_pidfile"), dir / "job.pid"}, opts);
	EXPECT_EQ(r.exit_code(), 0) << "killed after the timeout: the retry has no bound";
	EXPECT_EQ(r.out, "ESTALE 100\n");
}

TEST(Pidfile, DescriptorIsCloseOnExec)
{
	kt::TempDir dir;
	struct pidfh *pfh = pidfile_open((dir / "job.pid").c_str(), 0600, nullptr);
	ASSERT_NE(pfh, nullptr) << strerror(errno);
	int fd = pidfile_fileno(pfh);
	ASSERT_GE(fd, 0);
	EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
	pidfile_remove(pfh);
}

TEST(Pidfile, RemoveSparesAFileThatTookOverThePath)
{
	kt::TempDir dir;
	const std::string path = dir / "job.pid";
	struct pidfh *old = pidfile_open(path.c_str(), 0600, nullptr);
	ASSERT_NE(old, nullptr) << strerror(errno);
	ASSERT_EQ(unlink(path.c_str()), 0);
	struct pidfh *taker = pidfile_open(path.c_str(), 0600, nullptr);
	ASSERT_NE(taker, nullptr) << strerror(errno);

	pidfile_remove(old);
	EXPECT_TRUE(kt::file_exists(path)) << "removed another holder's pidfile";
	EXPECT_EQ(pidfile_remove(taker), 0);
	EXPECT_FALSE(kt::file_exists(path));
}

// Holders that remove the file as others open it: a newcomer may lock the
// file just unlinked, and must then start over rather than believe it holds
// the path.  A race, so it is run many times; it never fails falsely.
TEST(Pidfile, OneHolderAtATimeWhileHoldersComeAndGo)
{
	constexpr int PROCESSES = 4;
	constexpr int ROUNDS = 1000;
	kt::TempDir dir;
	const std::string path = dir / "job.pid";
	std::vector<pid_t> pids;
	for (int p = 0; p < PROCESSES; p++) {
		pid_t pid = fork();
		if (pid == 0) {
			int overlaps = 0;
			for (int i = 0; i < ROUNDS; i++) {
				struct pidfh *pfh = pidfile_open(path.c_str(), 0600, nullptr);
				if (pfh == nullptr)
					continue;
				pidfile_write(pfh);
				if (kt::read_file(path) != pid_line(getpid()))
					overlaps++;
				pidfile_remove(pfh);
			}
			_exit(overlaps > 0);
		}
		pids.push_back(pid);
	}
	int overlapping = 0;
	for (pid_t pid : pids) {
		int status;
		waitpid(pid, &status, 0);
		overlapping += !WIFEXITED(status) || WEXITSTATUS(status) != 0;
	}
	EXPECT_EQ(overlapping, 0) << "processes that saw another holder's pid in their pidfile";
}

TEST(Pidfile, CreationModeUnderUmask)
{
	struct Case {
		mode_t umask;
		mode_t mode;
		mode_t expected;
	};
	const Case cases[] = {
		{0, 0600, 0600},
		{077, 0600, 0600},
		{022, 0644, 0644},
		{077, 0644, 0600},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << std::oct << "umask " << c.umask << " mode " << c.mode);
		kt::TempDir dir;
		const std::string path = dir / "job.pid";
		mode_t saved = umask(c.umask);
		struct pidfh *pfh = pidfile_open(path.c_str(), c.mode, nullptr);
		umask(saved);
		ASSERT_NE(pfh, nullptr) << strerror(errno);
		struct stat st;
		ASSERT_EQ(stat(path.c_str(), &st), 0);
		EXPECT_EQ(st.st_mode & 07777, c.expected);
		pidfile_remove(pfh);
	}
}

} // namespace
