// The manual page against the program: it is well-formed, and its synopsis
// and option list say what kestul's own usage and help text say.
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/e2e.h"
#include "support/tools.h"

namespace {

std::string
manual_text()
{
	return kt::read_file(kt::source_file("man/kestul.8"));
}

std::vector<std::string>
lines_of(const std::string &text)
{
	std::vector<std::string> lines;
	std::istringstream in(text);
	for (std::string line; std::getline(in, line);)
		lines.push_back(line);
	return lines;
}

// kestul -h writes the usage text, then one help row per option.
std::string
help_text()
{
	auto r = kt::run({kt::kestul_binary(), "-h"});
	EXPECT_EQ(r.exit_code(), 0);
	return r.err;
}

TEST(Manual, MandocLintFindsNothing)
{
	std::string mandoc = kt::find_program("mandoc");
	if (mandoc.empty())
		GTEST_SKIP() << "mandoc is not installed (Debian package mandoc)";
	auto r = kt::run({mandoc, "-T", "lint", kt::source_file("man/kestul.8")});
	// Where man-db rather than mandoc keeps the manual index there is no
	// mandoc.db, and mandoc says so for every cross-reference it still
	// found on disk: a note about the host, not about the page.  The
	// page names kestul in .Os on purpose, which mandoc remarks on as a
	// matter of style (it would rather print the host's name there).
	std::string findings;
	for (const auto &line : lines_of(r.out + r.err))
		if (line.find("outdated mandoc.db lacks") == std::string::npos &&
		    line.find("STYLE: operating system explicitly specified: Os kestul") == std::string::npos)
			findings += line + "\n";
	EXPECT_EQ(findings, "");
	// The command the README quotes: silent, and status 0.
	r = kt::run({mandoc, "-T", "lint", "-W", "warning", kt::source_file("man/kestul.8")});
	EXPECT_EQ(r.out + r.err, "");
	EXPECT_EQ(r.exit_code(), 0);
}

// The header and footer name kestul and the version of this build, not
// the system the page happens to be formatted on.
TEST(Manual, OsLineNamesKestulAndItsVersion)
{
	std::vector<std::string> os;
	for (const auto &line : lines_of(manual_text()))
		if (line.rfind(".Os", 0) == 0)
			os.push_back(line);
	EXPECT_EQ(os, std::vector<std::string>{".Os kestul " KESTUL_VERSION});
}

TEST(Manual, SynopsisFollowsTheUsageText)
{
	std::string help = help_text();
	std::string usage = help.substr(0, help.find("\n  --"));
	ASSERT_EQ(usage.rfind("usage: kestul ", 0), 0u) << help;

	// "[-cfHrS]" becomes ".Op Fl cfHrS", "[-p child_pidfile]" becomes
	// ".Op Fl p Ar child_pidfile", in the order of the usage text.
	std::vector<std::string> expected{".Nm"};
	std::regex group(R"(\[-(\S+)(?: (\S+))?\])");
	for (std::sregex_iterator it(usage.begin(), usage.end(), group), end; it != end; ++it) {
		// "[--ready-fd fd]": a long option, its dashes escaped.
		std::string flag = (*it)[1].str();
		std::string op = ".Op Fl " + (flag[0] == '-' ? "\\" + flag : flag);
		if ((*it)[2].matched)
			op += " Ar " + (*it)[2].str();
		expected.push_back(op);
	}
	ASSERT_EQ(expected.size(), 20u) << usage;
	std::string last = lines_of(usage).back();
	ASSERT_EQ(last, "command arguments ...");
	expected.push_back(".Ar " + last);

	std::vector<std::string> synopsis;
	bool inside = false;
	for (const auto &line : lines_of(manual_text())) {
		if (line.rfind(".Sh ", 0) == 0)
			inside = line == ".Sh SYNOPSIS";
		else if (inside)
			synopsis.push_back(line);
	}
	ASSERT_GE(synopsis.size(), expected.size());
	synopsis.resize(expected.size());
	EXPECT_EQ(synopsis, expected);
}

// Every help row has an entry in the option list that names both its short
// and its long spelling, and the page names no long option that kestul
// does not have.
TEST(Manual, DocumentsEveryOptionOfTheHelpTextAndNoOther)
{
	std::string help = help_text();
	std::string manual = manual_text();
	std::regex row(R"(^  --([a-z-]+)(?: +-([A-Za-z]))?)");
	std::set<std::string> longs;
	for (const auto &line : lines_of(help)) {
		std::smatch m;
		if (!std::regex_search(line, m, row))
			continue;
		std::string name = m[1], letter = m[2];
		SCOPED_TRACE(line);
		longs.insert(name);
		// ".It Fl o Ar file , Fl \-output-file Ar file", or for an option
		// without a letter ".It Fl \-version"
		std::string shrt = letter.empty() ? "" : "Fl " + letter + "( Ar \\S+)? , ";
		std::regex entry("^\\.It " + shrt + "Fl \\\\-" + name + "( |$)");
		bool found = false;
		for (const auto &mline : lines_of(manual))
			found = found || std::regex_search(mline, entry);
		EXPECT_TRUE(found) << "no option entry for -" << letter << " and --" << name;
	}
	EXPECT_EQ(longs.size(), 31u) << help;

	std::regex documented(R"(Fl \\-([a-z][a-z-]*))");
	for (std::sregex_iterator it(manual.begin(), manual.end(), documented), end; it != end; ++it)
		EXPECT_TRUE(longs.count((*it)[1].str())) << "--" << (*it)[1] << " is not an option of kestul";
}

} // namespace
