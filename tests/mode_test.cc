// setmode/getmode held against the machine's own chmod(1): each mode text is
// applied by chmod to a real file and by getmode to the same starting bits,
// under the same umask.
#include "platform/mode.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/e2e.h"

namespace {

constexpr char CHMOD[] = "/bin/chmod";

class umask_guard {
public:
	explicit umask_guard(mode_t mask) : saved_(umask(mask)) {}
	~umask_guard() { umask(saved_); }
	umask_guard(const umask_guard &) = delete;
	umask_guard &operator=(const umask_guard &) = delete;
private:
	mode_t saved_;
};

struct chmod_outcome {
	bool accepted = false;
	mode_t start = 0;  // the bits the file really had before chmod ran
	mode_t result = 0;
};

// The tables run chmod a few thousand times: posix_spawn and a blocking
// wait keep that to a second or two, where a fork of the whole test process
// and a polled wait would take several.
int
run_chmod(const kt::TempDir &dir, const std::string &text, const std::string &path,
          std::string *err)
{
	std::string err_path = dir / "chmod.err";
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(),
	                                 O_WRONLY | O_CREAT | O_TRUNC, 0600);
	const char *argv[] = {CHMOD, "--", text.c_str(), path.c_str(), nullptr};
	pid_t pid;
	int rc = posix_spawn(&pid, CHMOD, &actions, nullptr, const_cast<char **>(argv), environ);
	posix_spawn_file_actions_destroy(&actions);
	EXPECT_EQ(rc, 0) << "posix_spawn " << CHMOD;
	int status = -1;
	if (rc == 0) {
		EXPECT_EQ(waitpid(pid, &status, 0), pid);
	}
	*err = kt::read_file(err_path);
	return status;
}

// Runs chmod on a fresh file (or directory) given the start bits with
// chmod(2), so that the umask plays no part in them.
chmod_outcome
chmod_oracle(const kt::TempDir &dir, const std::string &text, mode_t start, bool directory)
{
	chmod_outcome out;
	std::string path = dir / (directory ? "d" : "f");
	if (directory) {
		EXPECT_EQ(mkdir(path.c_str(), 0), 0);
	} else {
		int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0);
		EXPECT_GE(fd, 0);
		close(fd);
	}
	EXPECT_EQ(chmod(path.c_str(), start), 0);
	struct stat st;
	EXPECT_EQ(stat(path.c_str(), &st), 0);
	out.start = st.st_mode & 07777;

	std::string err;
	int status = run_chmod(dir, text, path, &err);
	if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
		out.accepted = true;
	} else {
		EXPECT_NE(err.find("invalid mode"), std::string::npos)
			<< "chmod failed for another reason: " << err;
	}
	EXPECT_EQ(stat(path.c_str(), &st), 0);
	out.result = st.st_mode & 07777;
	EXPECT_EQ(directory ? rmdir(path.c_str()) : unlink(path.c_str()), 0);
	return out;
}

std::string
octal(mode_t m)
{
	char buf[16];
	std::snprintf(buf, sizeof(buf), "%04o", static_cast<unsigned>(m));
	return buf;
}

class ModeAgainstChmod : public testing::Test {
protected:
	void SetUp() override
	{
		if (access(CHMOD, X_OK) != 0)
			GTEST_SKIP() << CHMOD << " is not there to compare with";
	}

	void expect_same_as_chmod(const char *text, mode_t mask, mode_t start, bool directory)
	{
		SCOPED_TRACE(testing::Message() << '"' << text << "\" umask " << octal(mask)
		                                << " from " << octal(start)
		                                << (directory ? " (directory)" : ""));
		umask_guard guard(mask);
		chmod_outcome want = chmod_oracle(dir_, text, start, directory);
		ASSERT_TRUE(want.accepted) << "chmod rejects it: move it to the rejected table";
		void *set = setmode(text);
		ASSERT_NE(set, nullptr);
		mode_t omode = want.start | (directory ? S_IFDIR : S_IFREG);
		EXPECT_EQ(octal(getmode(set, omode)), octal(want.result));
		std::free(set);
	}

	kt::TempDir dir_;
};

constexpr const char *ACCEPTED[] = {
	// Octal, leading zeros included.
	"0", "644", "0644", "755", "4755", "2711", "1777", "7777", "07777", "0000000000000000644",
	"1", "10", "100", "0123",
	// One who, one operator.
	"u+r", "u+w", "u+x", "g+r", "o+w", "a+x", "u-w", "g-x", "o-r", "a-w", "u=rw", "g=r",
	"o=", "a=rx", "u=", "a=",
	// Several whos, repeated letters, a who with no permissions.
	"ug+rw", "go-w", "uo=x", "ugo+r", "ua+r", "uuu+r", "a+", "u-", "u=,g=",
	// No who: the umask decides.
	"+r", "+w", "+x", "+rwx", "-r", "-w", "-x", "-rwx", "=r", "=rw", "=rx", "=rwx", "=",
	"+", "-", "+-=", "--",
	// Set-id and sticky bits: s belongs to u and g, t to o.
	"u+s", "g+s", "o+s", "+s", "a+s", "u+t", "g+t", "o+t", "+t", "a+t", "uo+t", "ug+st",
	"=s", "=t", "-s", "-t", "-st", "u=s", "=rwxst", "u+s+t", "a=rwxst",
	// X: execute only where some execute bit is already there.
	"+X", "a+X", "u+X", "go+X", "-X", "u-X", "=X", "a=X", "u+x,g+X", "u=x,go=X",
	"a-x+X", "a+x-X", "=x+X", "u=rwx,go=rX", "+rX",
	// Copies from u, g or o, with and without a who.
	"g=u", "g+u", "o=u", "o+u", "u=g", "u=o", "o-g", "g-o", "u=g,g=u", "g=u+o", "g=u-w",
	"+u", "-u", "=u", "+g", "-o", "=o", "u=rwx,g=u-w,o=g-x",
	// Several operators and several clauses.
	"u+r-w=x", "u+r=", "u+x=", "+-", "u=rwx,g=rx,o=", "a=r,u+w", "u+rw,g+r,o+r",
	"=,=", "g+u,o=g", "a-rwx,u+rwx,g+rx,o+x", "go=,u=rw,+X,g+s",
};

constexpr mode_t UMASKS[] = {022, 077, 0, 0135};
constexpr mode_t STARTS[] = {0, 07777, 0654, 0100};

TEST_F(ModeAgainstChmod, AcceptedModesGiveWhatChmodGives)
{
	for (const char *text : ACCEPTED)
		for (mode_t mask : UMASKS)
			for (mode_t start : STARTS)
				expect_same_as_chmod(text, mask, start, false);
}

// On a directory, X grants execute even where no execute bit is set.
TEST_F(ModeAgainstChmod, XGrantsExecuteOnADirectory)
{
	for (const char *text : {"+X", "a+X", "go+X", "u=rwX,go=rX", "=X", "a-X", "u+r,g=X"})
		for (mode_t mask : {mode_t{022}, mode_t{077}})
			for (mode_t start : {mode_t{0}, mode_t{0600}, mode_t{0710}})
				expect_same_as_chmod(text, mask, start, true);
}

struct rejected_case {
	const char *text;
	bool chmod_accepts; // GNU chmod takes it, we do not
};

constexpr rejected_case REJECTED[] = {
	{"", false}, {",", false}, {"u+r,", false}, {",u+r", false}, {"u+r,,g+r", false},
	{"=,", false},
	// A who or permissions without an operator.
	{"u", false}, {"ug", false}, {"a", false}, {"u+r,g", false}, {"rwx", false}, {"X", false},
	// Unknown letters, upper case, white space.
	{"A+r", false}, {"U+r", false}, {"u+R", false}, {"u+q", false}, {"+a", false},
	{"a+a", false}, {"u +r", false}, {"u+r ", false}, {" u+r", false}, {" 644", false},
	{"644 ", false},
	// A copy is one letter alone, never mixed with permissions.
	{"g=ur", false}, {"g=ru", false}, {"u=uu", false}, {"+uo", false}, {"u+rg", false},
	// Not octal, or too large.
	{"8", false}, {"9", false}, {"18", false}, {"0x1", false}, {"1a", false}, {"-1", true},
	{"10000", false}, {"017777", false}, {"77777", false},
	{"0000000000000000000000010000", false},
	// Octal and symbolic do not mix.
	{"644,u+x", false}, {"u+r,644", false}, {"u=644", false},
	// GNU chmod takes an octal number after an operator; ours is plain
	// digits only, as a caller that prints the compiled mode expects.
	{"=644", true}, {"+755", true}, {"-644", true}, {"=7777", true}, {"+0", true},
	{"=8", false}, {"=17777", false},
};

TEST_F(ModeAgainstChmod, RejectedModes)
{
	for (const auto &c : REJECTED) {
		SCOPED_TRACE(testing::Message() << '"' << c.text << '"');
		errno = 0;
		void *set = setmode(c.text);
		EXPECT_EQ(set, nullptr);
		EXPECT_EQ(errno, EINVAL);
		std::free(set);
		umask_guard guard(022);
		EXPECT_EQ(chmod_oracle(dir_, c.text, 0, false).accepted, c.chmod_accepts);
	}
}

TEST(Setmode, NullIsRejected)
{
	errno = 0;
	EXPECT_EQ(setmode(nullptr), nullptr);
	EXPECT_EQ(errno, EINVAL);
}

// The umask is read when the mode is compiled, and left as it was.
TEST(Setmode, TakesTheUmaskAtCompileTimeAndLeavesIt)
{
	umask_guard guard(027);
	void *set = setmode("+rwx");
	ASSERT_NE(set, nullptr);
	EXPECT_EQ(umask(077), mode_t{027});
	EXPECT_EQ(octal(getmode(set, 0)), octal(0750));
	std::free(set);
}

// A long description compiles to one step per operator.
TEST(Setmode, ManyClauses)
{
	std::string text = "a=";
	for (int i = 0; i < 2000; i++)
		text += i % 2 ? ",u+r-r" : ",g+w=x";
	void *set = setmode(text.c_str());
	ASSERT_NE(set, nullptr);
	EXPECT_EQ(octal(getmode(set, 07777)), octal(0010));
	std::free(set);
}

} // namespace
