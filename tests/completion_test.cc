// The bash completion, driven in a real bash with bash-completion loaded:
// the words of a command line go in as bash would hand them over, the
// candidates come out.
#include <sys/stat.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/e2e.h"
#include "support/fake_users.h"
#include "support/tools.h"

namespace {

constexpr char BASH_COMPLETION[] = "/usr/share/bash-completion/bash_completion";

// Sets COMP_WORDS, COMP_CWORD, COMP_LINE and COMP_POINT for the cursor at
// the end of the line given as $1, calls the completion function and prints
// COMPREPLY, one candidate a line.  Words are split as readline splits
// them: at blanks, and "=" and ":" are words of their own.  ktfake has a
// completion that reports what it was handed.
constexpr char DRIVER[] = R"(
. /usr/share/bash-completion/bash_completion
. "$KT_COMPLETION"
# compopt works only inside a completion that readline started.
compopt() { :; }
_kt_fake() { COMPREPLY=("words=${COMP_WORDS[*]}" "cword=$COMP_CWORD"); }
complete -F _kt_fake ktfake
line=$1
split=${line//=/ = }
split=${split//:/ : }
read -ra COMP_WORDS <<<"$split"
[[ $line == *' ' ]] && COMP_WORDS+=("")
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
COMP_LINE=$line
COMP_POINT=${#line}
_comp_kestul kestul "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
printf '%s\n' "${COMPREPLY[@]}"
)";

using Candidates = std::set<std::string>;

class Completion : public testing::Test {
protected:
	void SetUp() override
	{
		bash_ = kt::find_program("bash");
		if (bash_.empty() || !kt::file_exists(BASH_COMPLETION))
			GTEST_SKIP() << "bash-completion is not installed (Debian package bash-completion)";
		kt::write_file(dir_ / "driver.bash", DRIVER);
		// The working directory, whose files are completed after -o, -p
		// and -P.
		ASSERT_EQ(mkdir(work().c_str(), 0755), 0);
		ASSERT_EQ(mkdir((work() + "/logs").c_str(), 0755), 0);
		kt::write_file(work() + "/a.log", "");
		kt::write_file(work() + "/b.pid", "");
		// Commands of our own, first along PATH.
		ASSERT_EQ(mkdir((dir_ / "bin").c_str(), 0755), 0);
		for (const char *name : {"ktcomp-alpha", "ktcomp-beta"}) {
			kt::write_file(dir_ / "bin/" + name, "#!/bin/sh\n");
			ASSERT_EQ(chmod((dir_ / "bin/" + name).c_str(), 0755), 0);
		}
		ASSERT_EQ(mkdir((dir_ / "home").c_str(), 0755), 0);
		ASSERT_EQ(mkdir((dir_ / "compat").c_str(), 0755), 0);
	}

	std::string work() const { return dir_ / "work"; }

	std::vector<std::string> argv(const std::string &line) const
	{
		return {bash_, "--norc", "--noprofile", dir_ / "driver.bash", line};
	}

	kt::RunOptions options() const
	{
		kt::RunOptions opts;
		opts.cwd = work();
		// Keep the user's and the system's own completion settings out.
		opts.env = {"KT_COMPLETION=" + kt::source_file("completions/kestul"),
		            "PATH=" + (dir_ / "bin") + ":/usr/bin:/bin",
		            "HOME=" + (dir_ / "home"),
		            "BASH_COMPLETION_USER_FILE=/dev/null",
		            "BASH_COMPLETION_COMPAT_DIR=" + (dir_ / "compat")};
		return opts;
	}

	static Candidates parse(const kt::RunResult &r)
	{
		EXPECT_EQ(r.exit_code(), 0) << r.err;
		EXPECT_EQ(r.err, "");
		Candidates c;
		std::istringstream in(r.out);
		for (std::string line; std::getline(in, line);)
			if (!line.empty())
				c.insert(line);
		return c;
	}

	Candidates complete(const std::string &line) const
	{
		return parse(kt::run(argv(line), options()));
	}

	std::string bash_;
	kt::TempDir dir_;
};

TEST_F(Completion, OffersWhatFitsWhereTheCursorIs)
{
	const Candidates files{"a.log", "b.pid", "logs"};
	const struct {
		const char *line;
		Candidates expected;
	} cases[] = {
		{"kestul --sy", {"--syslog", "--syslog-facility", "--syslog-priority", "--syslog-tag"}},
		{"kestul -r --output-", {"--output-file", "--output-file-mode", "--output-mask"}},
		// Files after the options that name one, in every spelling.
		{"kestul -o ", files},
		{"kestul -p b", {"b.pid"}},
		{"kestul -P l", {"logs"}},
		{"kestul -rSP ", files},
		{"kestul --output-file a", {"a.log"}},
		{"kestul --supervisor-pidfile=b", {"b.pid"}},
		{"kestul --child-pid ", files},
		{"kestul -E --status-file l", {"logs"}},
		{"kestul --status-file=a", {"a.log"}},
		// Values from the tables.
		{"kestul -m ", {"0", "1", "2", "3"}},
		{"kestul --output-mask=", {"0", "1", "2", "3"}},
		{"kestul --output-mask ", {"0", "1", "2", "3"}},
		{"kestul -s w", {"warn", "warning"}},
		{"kestul -l auth -s e", {"emerg", "err", "error"}},
		{"kestul -l loc", {"local0", "local1", "local2", "local3", "local4", "local5",
		                   "local6", "local7"}},
		{"kestul --syslog-facility=da", {"daemon"}},
		{"kestul -S -l m", {"mail"}},
		{"kestul -s n", {"notice"}},
		// Free text and numbers: nothing to offer.
		{"kestul -C ", {}},
		{"kestul -B ", {}},
		{"kestul --restart-b", {"--restart-backoff"}},
		{"kestul --ti", {"--timestamps", "--title"}},
		{"kestul -t ", {}},
		{"kestul -k ", {}},
		{"kestul -x ", {}},
		{"kestul -Erx 0,3 ktcomp-b", {"ktcomp-beta"}},
		{"kestul --st", {"--status-file"}},
		// The command, after the options and their arguments.
		{"kestul ktcomp-", {"ktcomp-alpha", "ktcomp-beta"}},
		{"kestul -t x -T y -R 5 -C 2 -M 0640 -m 3 ktcomp-a", {"ktcomp-alpha"}},
		{"kestul -dB 60 ktcomp-a", {"ktcomp-alpha"}},
		{"kestul -oa.log ktcomp-", {"ktcomp-alpha", "ktcomp-beta"}},
		{"kestul -r -- ktcomp-b", {"ktcomp-beta"}},
		{"kestul -gk 5 ktcomp-b", {"ktcomp-beta"}},
		{"kestul -F ktcomp-b", {"ktcomp-beta"}},
		{"kestul --close-", {"--close-fds", "--close-inherited"}},
		{"kestul --kill-after 5 --process-group ktcomp-a", {"ktcomp-alpha"}},
		{"kestul --ready-", {"--ready-fd", "--ready-timeout"}},
		{"kestul --ready-fd ", {}},
		{"kestul -wN --ready-timeout 30 --ready-fd=3 ktcomp-b", {"ktcomp-beta"}},
		// Then the command's own completion, handed the command's words.
		{"kestul -r -o a.log ktfake x", {"words=ktfake x", "cword=1"}},
		{"kestul --output-file=a.log -rt title ktfake --opt y", {"words=ktfake --opt y", "cword=2"}},
		{"kestul -- ktfake -o ", {"words=ktfake -o ", "cword=2"}},
		// The first word that is no option ends kestul's options.
		{"kestul -f ktfake -r", {"words=ktfake -r", "cword=1"}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		EXPECT_EQ(complete(c.line), c.expected);
	}
}

// The option names offered are exactly those of kestul's help text.
TEST_F(Completion, OffersEveryOptionOfTheHelpText)
{
	auto help = kt::run({kt::kestul_binary(), "-h"}).err;
	Candidates expected;
	std::regex row(R"(^  (--[a-z-]+)(?: +(-[A-Za-z]))?)");
	std::istringstream in(help);
	for (std::string line; std::getline(in, line);) {
		std::smatch m;
		if (std::regex_search(line, m, row)) {
			expected.insert(m[1]);
			if (m[2].matched)
				expected.insert(m[2]);
		}
	}
	ASSERT_EQ(expected.size(), 58u) << help;
	EXPECT_EQ(complete("kestul -"), expected);
}

TEST_F(Completion, OffersUserNamesAfterTheUserOption)
{
	if (!kt::is_root())
		GTEST_SKIP() << "needs root: completes among fake users in a private mount namespace";
	const kt::FakeUsers users = {
		"ktcompa:x:64201:64201::/nonexistent:/bin/sh\n"
		"ktcompb:x:64202:64202::/nonexistent:/bin/sh\n",
		"ktcompa:x:64201:\nktcompb:x:64202:\n",
	};
	for (const char *line : {"kestul -u ktcomp", "kestul -r --user ktcomp", "kestul --user=ktcomp"}) {
		SCOPED_TRACE(line);
		EXPECT_EQ(parse(kt::run_in_fake_users(users, argv(line), options())),
		          (Candidates{"ktcompa", "ktcompb"}));
	}
}

} // namespace
