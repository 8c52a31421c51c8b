// -u: the command runs as the named user, with that user's environment.
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/e2e.h"
#include "support/fake_users.h"

namespace {

const kt::FakeUsers FAKE_USERS = {
	"ktuser:x:64123:64123:Test User:/home/ktuser:/bin/ktsh\n"
	"ktnoshell:x:64127:64127::/home/ktnoshell:\n"
	"ktother:x:64125:64125::/home/ktother:/bin/sh\n"
	"64125:x:64128:64128::/home/64125:/bin/sh\n",
	"ktuser:x:64123:\n"
	"ktextra:x:64124:ktuser,ktother\n"
	"ktnoshell:x:64127:\n"
	"ktother:x:64125:\n"
	"64125:x:64128:\n",
};

// The caller's environment and groups, which the command must not keep.
const std::vector<std::string> CALLER_ENV = {"USER=caller", "LOGNAME=caller", "HOME=/caller",
                                             "SHELL=/bin/caller"};
const std::vector<std::string> CALLER_GROUPS = {"setpriv", "--groups", "0,4242"};

class ExecUser : public testing::Test {
protected:
	void SetUp() override
	{
		if (!kt::is_root())
			GTEST_SKIP() << "needs root: runs kestul -u among fake users in a private mount namespace";
		// The command writes here after giving up root.
		ASSERT_EQ(chmod(dir_.path().c_str(), 0777), 0);
	}

	// kestul [options] -- command, invoked by root with CALLER_GROUPS and
	// CALLER_ENV; waits for the detached process too, whose status ends
	// up in detached_.
	kt::RunResult launch(const std::vector<std::string> &options,
	                     const std::vector<std::string> &command,
	                     const std::vector<std::string> &invoker = CALLER_GROUPS)
	{
		std::vector<std::string> argv = invoker;
		argv.push_back(kt::kestul_binary());
		argv.insert(argv.end(), options.begin(), options.end());
		argv.push_back("--");
		argv.insert(argv.end(), command.begin(), command.end());
		kt::RunOptions opts;
		opts.env = CALLER_ENV;
		detached_.clear();
		return kt::run_in_fake_users(FAKE_USERS, argv, opts, &detached_);
	}

	kt::TempDir dir_;
	std::vector<int> detached_;
};

TEST_F(ExecUser, CommandHasTheUsersIdsGroupsAndEnvironmentOnly)
{
	struct Case {
		const char *user;
		const char *identity;
	};
	const Case cases[] = {
		{"ktuser",
		 "uid=64123,64123,64123\ngid=64123,64123,64123\ngroups=64123,64124\n"
		 "USER=ktuser\nLOGNAME=ktuser\nHOME=/home/ktuser\nSHELL=/bin/ktsh\n"},
		{"ktnoshell",
		 "uid=64127,64127,64127\ngid=64127,64127,64127\ngroups=64127\n"
		 "USER=ktnoshell\nLOGNAME=ktnoshell\nHOME=/home/ktnoshell\nSHELL=/bin/sh\n"},
		// A number no user is named: that user id's entry.
		{"64127",
		 "uid=64127,64127,64127\ngid=64127,64127,64127\ngroups=64127\n"
		 "USER=ktnoshell\nLOGNAME=ktnoshell\nHOME=/home/ktnoshell\nSHELL=/bin/sh\n"},
		// A name that is a number is a name first, whoever has that id.
		{"64125",
		 "uid=64128,64128,64128\ngid=64128,64128,64128\ngroups=64128\n"
		 "USER=64125\nLOGNAME=64125\nHOME=/home/64125\nSHELL=/bin/sh\n"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.user);
		std::string report = dir_ / (std::string(c.user) + ".id");
		kt::RunResult r = launch({"-u", c.user}, {kt::test_program("print_identity"), report});
		EXPECT_EQ(r.exit_code(), 0) << r.err;
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(detached_, std::vector<int>{0}) << "the detached command's raw status";
		EXPECT_EQ(kt::read_file(report), c.identity);
	}
}

TEST_F(ExecUser, UnknownUserEndsTheDetachedProcessWithStatusOne)
{
	// No such name, no such id, and what is no plain number (64123 is
	// ktuser's id).
	for (const char *user : {"ktnobody", "64999", "+64123", " 64123", "4294967295"}) {
		SCOPED_TRACE(user);
		std::string ran = dir_ / "ran";
		kt::RunResult r = launch({"-u", user}, {"/bin/sh", "-c", "touch " + ran});
		EXPECT_EQ(r.exit_code(), 0) << "the invoker returns once detached";
		ASSERT_EQ(detached_.size(), 1u);
		EXPECT_TRUE(WIFEXITED(detached_[0]) && WEXITSTATUS(detached_[0]) == 1) << detached_[0];
		EXPECT_EQ(r.err, std::string("kestul: unknown user: ") + user + "\n");
		EXPECT_FALSE(kt::file_exists(ran));
	}
}

TEST_F(ExecUser, AnInvokerWithoutPrivilegeCannotSwitch)
{
	std::string ran = dir_ / "ran";
	kt::RunResult r = launch({"-u", "ktuser"}, {"/bin/sh", "-c", "touch " + ran},
	                         {"setpriv", "--reuid", "64125", "--regid", "64125", "--init-groups"});
	EXPECT_EQ(r.exit_code(), 0) << r.err;
	ASSERT_EQ(detached_.size(), 1u);
	EXPECT_TRUE(WIFEXITED(detached_[0]) && WEXITSTATUS(detached_[0]) == 1) << detached_[0];
	EXPECT_EQ(r.err, "kestul: failed to set user environment\n");
	EXPECT_FALSE(kt::file_exists(ran));
}

} // namespace
