/*
 * Checks two functions that guard how files are opened. The first test hands unsafe_file_reason
 * made-up stat records and compares the reason it gives, or null for an accepted file. The other
 * two call open_parent_directory on real paths in a temporary directory: one uses the returned
 * descriptor after the directory has been renamed away, the other expects -1 with a particular
 * errno. No state passes from one test to another.
 */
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

// The table of safe_open.h, row by row: runs as any user.
TEST(SafeOpen, WhatEachKindAccepts)
{
	const uid_t self = geteuid();
	const uid_t other = self == 0 ? 64150 : 0;
	constexpr uid_t ROOT = 0;
	struct Case {
		mode_t mode;
		nlink_t links;
		uid_t owner;
		safe_file_kind kind;
		const char *reason;
	};
	const Case cases[] = {
		{S_IFREG | 0644, 1, self, SAFE_PIDFILE, nullptr},
		{S_IFREG | 0644, 2, self, SAFE_PIDFILE, "a file with more than one link"},
		{S_IFREG | 0644, 1, other, SAFE_PIDFILE, "a file owned by another user"},
		{S_IFLNK | 0777, 1, self, SAFE_PIDFILE, "a symbolic link"},
		{S_IFIFO | 0644, 1, self, SAFE_PIDFILE, "something other than a regular file"},
		{S_IFREG | 0644, 1, other, SAFE_OUTPUT, nullptr},
		{S_IFREG | 0644, 2, self, SAFE_OUTPUT, "a file with more than one link"},
		{S_IFREG | 04755, 1, self, SAFE_OUTPUT, "a set-user-ID or set-group-ID file"},
		{S_IFREG | 02755, 1, self, SAFE_OUTPUT, "a set-user-ID or set-group-ID file"},
		{S_IFCHR | 0666, 1, ROOT, SAFE_OUTPUT, nullptr},
		{S_IFSOCK | 0666, 1, self, SAFE_OUTPUT,
		 "something other than a regular file or a character device"},
		{S_IFLNK | 0777, 1, ROOT, SAFE_OUTPUT, nullptr},
		{S_IFLNK | 0777, 1, self, SAFE_OUTPUT, nullptr},
		{S_IFLNK | 0777, 1, other, SAFE_OUTPUT, "a symbolic link owned by another user"},
		{S_IFLNK | 0777, 2, ROOT, SAFE_OUTPUT, "a symbolic link with more than one link"},
	};
	for (const Case &c : cases) {
		// The mode prints in octal, so a set-user-ID row reads as 104755; std::dec then keeps the
		// link count and owner decimal.
		SCOPED_TRACE(testing::Message() << std::oct << "mode " << c.mode << std::dec << ", "
		                                << c.links << " links, owner " << c.owner << ", "
		                                << (c.kind == SAFE_PIDFILE ? "pidfile" : "output"));
		// Only the three fields set below vary and no file is created, so a row for a character
		// device needs no privilege.
		struct stat st = {};
		st.st_mode = c.mode;
		st.st_nlink = c.links;
		st.st_uid = c.owner;
		const char *why = unsafe_file_reason(&st, c.kind);
		// EXPECT_STREQ takes null on either side: null matches only null, so an accepted row fails
		// if any reason comes back.
		EXPECT_STREQ(why, c.reason);
	}
}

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
		// A non-null start value shows that the call itself sets why to null.
		const char *why = "unset";
		int fd = open_parent_directory(c.path.c_str(), name, &why);
		// Goes back before fd is checked, since a failed ASSERT returns at once and would leave
		// later tests in a directory about to be deleted.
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
		// Puts the layout back for the next case; rmdir succeeds only on an empty directory, so
		// run must go before run.old can take its name again.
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
	// A path ending in a slash, "." or ".." names no file to create, hence EISDIR; the last row is
	// one byte over NAME_MAX.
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
		// Cleared so that a value left by the previous case cannot pass for this one's.
		errno = 0;
		EXPECT_EQ(open_parent_directory(c.path.c_str(), name, &why), -1);
		EXPECT_EQ(errno, c.error) << strerror(errno);
		EXPECT_EQ(why, nullptr);
	}
}

} // namespace
