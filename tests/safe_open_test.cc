#include "platform/safe_open.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "support/e2e.h"

namespace {

// The directory reached is the one that held the name when it was walked:
// what the descriptor is then used for stays there after the directory is
// renamed and another put in its place, and after a change of directory.
TEST(SafeOpen, ParentDirectoryStaysTheOneWalkedTo)
{
	kt::TempDir dir;
	ASSERT_EQ(mkdir((dir / "run").c_str(), 0755), 0);
	struct Case {
		std::string path;
		const char *name;
	};
	const Case cases[] = {
		{dir / "run/app.pid", "app.pid"},
		{dir / "run//./app.pid", "app.pid"},
		{"app.pid", "app.pid"}, // from the working directory, dir/run
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.path);
		char cwd[PATH_MAX];
		ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
		ASSERT_EQ(chdir((dir / "run").c_str()), 0);
		char name[NAME_MAX + 1];
		const char *why = "unset";
		int fd = open_parent_directory(c.path.c_str(), name, &why);
		ASSERT_EQ(chdir(cwd), 0);
		ASSERT_GE(fd, 0) << strerror(errno);
		EXPECT_EQ(why, nullptr);
		EXPECT_STREQ(name, c.name);
		EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);

		ASSERT_EQ(rename((dir / "run").c_str(), (dir / "run.old").c_str()), 0);
		ASSERT_EQ(mkdir((dir / "run").c_str(), 0755), 0);
		int file = openat(fd, name, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
		EXPECT_GE(file, 0) << strerror(errno);
		if (file >= 0)
			close(file);
		close(fd);
		EXPECT_TRUE(kt::file_exists(dir / "run.old/app.pid"));
		EXPECT_FALSE(kt::file_exists(dir / "run/app.pid"));
		ASSERT_EQ(rmdir((dir / "run").c_str()), 0);
		ASSERT_EQ(unlink((dir / "run.old/app.pid").c_str()), 0);
		ASSERT_EQ(rename((dir / "run.old").c_str(), (dir / "run").c_str()), 0);
	}
}

TEST(SafeOpen, ParentDirectoryFailures)
{
	kt::TempDir dir;
	kt::write_file(dir / "file", "");
	struct Case {
		std::string path;
		int error;
	};
	const Case cases[] = {
		{dir / "missing/app.pid", ENOENT},
		{dir / "file/app.pid", ENOTDIR},
		{dir.path() + "/", EISDIR},
		{dir / ".", EISDIR},
		{dir / "..", EISDIR},
		{dir / std::string(NAME_MAX + 1, 'x'), ENAMETOOLONG},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.path);
		char name[NAME_MAX + 1];
		const char *why = "unset";
		errno = 0;
		EXPECT_EQ(open_parent_directory(c.path.c_str(), name, &why), -1);
		EXPECT_EQ(errno, c.error) << strerror(errno);
		EXPECT_EQ(why, nullptr);
	}
}

} // namespace
