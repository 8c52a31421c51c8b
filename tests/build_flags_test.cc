// The flags kestul is built with: the hardening of a Debian package by
// default, and a packager's CPPFLAGS, CXXFLAGS and LDFLAGS (what
// dpkg-buildflags prints) after them, so that theirs win.  Each case only
// configures a build of this tree and reads the commands it would run.
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/e2e.h"
#include "support/tools.h"

namespace {

struct Commands {
	std::string compile; // kestul's main.cc
	std::string link;    // kestul itself
};

// Configures the tree in dir with the cache options and environment given;
// returns the compile and link flags of kestul, or a failure.
Commands
configure(const kt::TempDir &dir, const std::vector<std::string> &options, const std::vector<std::string> &env)
{
	std::vector<std::string> argv = {kt::find_program("cmake"), "-S", KESTUL_SOURCE_DIR, "-B", dir / "b",
	                                 "-G", "Ninja", "-DKESTUL_TESTS=OFF"};
	argv.insert(argv.end(), options.begin(), options.end());
	kt::RunOptions opts;
	opts.env = env;
	opts.timeout_seconds = 120;
	auto r = kt::run(argv, opts);
	EXPECT_EQ(r.exit_code(), 0) << r.out << r.err;
	// build.ninja gives each edge its FLAGS, and the link its LINK_FLAGS.
	std::string ninja = kt::read_file(dir / "b/build.ninja");
	Commands c;
	std::smatch m;
	if (std::regex_search(ninja, m, std::regex("\nbuild CMakeFiles/kestul\\.dir/src/lifecycle/main\\.cc\\.o:[^\n]*\n"
	                                           "(?:  [A-Z_]+ = [^\n]*\n)*?  FLAGS = ([^\n]*)\n")))
		c.compile = " " + m[1].str() + " ";
	if (std::regex_search(ninja, m, std::regex("\nbuild kestul:[^\n]*\n(?:  [A-Z_]+ = [^\n]*\n)*?"
	                                           "  LINK_FLAGS = ([^\n]*)\n")))
		c.link = " " + m[1].str() + " ";
	EXPECT_NE(c.compile, "") << "no flags for main.cc in build.ninja";
	EXPECT_NE(c.link, "") << "no link flags for kestul in build.ninja";
	return c;
}

int
count_of(const std::string &text, const std::string &what)
{
	int n = 0;
	for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
		n++;
	return n;
}

struct Case {
	const char *name;
	std::vector<std::string> options, env;
	std::string fortify;                // the one _FORTIFY_SOURCE, or "" for none
	std::vector<std::string> theirs;    // compile flags that must follow ours
	std::vector<std::string> ld_theirs; // link flags that must follow ours
};

// Configures each case and checks its flags.  Cases are few to a test: a
// configure takes seconds, many more on a loaded machine.
void
check_flags(const std::vector<Case> &cases)
{
	if (kt::find_program("cmake").empty() || kt::find_program("ninja").empty())
		GTEST_SKIP() << "cmake or ninja is not installed (Debian packages cmake, ninja-build)";
	// Ours, which a packager's flags of the same kind overrule.
	const std::vector<std::string> ours = {" -fstack-protector-strong ", " -fstack-clash-protection "};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		kt::TempDir dir;
		Commands got = configure(dir, c.options, c.env);
		size_t last_of_ours = 0;
		for (const std::string &flag : ours) {
			SCOPED_TRACE(flag);
			size_t at = got.compile.find(flag);
			ASSERT_NE(at, std::string::npos) << got.compile;
			last_of_ours = std::max(last_of_ours, at);
		}
		EXPECT_NE(got.compile.find(" -fPIE "), std::string::npos) << got.compile;
		for (const std::string &flag : c.theirs) {
			SCOPED_TRACE(flag);
			EXPECT_GT(got.compile.rfind(flag), last_of_ours) << got.compile;
		}
		EXPECT_EQ(count_of(got.compile, "_FORTIFY_SOURCE"), c.fortify.empty() ? 0 : 1) << got.compile;
		if (!c.fortify.empty()) {
			EXPECT_NE(got.compile.find(c.fortify), std::string::npos) << got.compile;
		}

		size_t now = got.link.find(" -Wl,-z,now ");
		EXPECT_NE(got.link.find(" -Wl,-z,relro "), std::string::npos) << got.link;
		ASSERT_NE(now, std::string::npos) << got.link;
		EXPECT_NE(got.link.find(" -pie "), std::string::npos) << got.link;
		for (const std::string &flag : c.ld_theirs) {
			SCOPED_TRACE(flag);
			EXPECT_GT(got.link.rfind(flag), now) << got.link;
		}
	}
}

TEST(BuildFlags, HardenedByDefault)
{
	check_flags({{"default build", {}, {}, " -D_FORTIFY_SOURCE=2 ", {}, {}}});
}

// Without optimisation glibc cannot fortify (and warns); the sanitizers
// check the same accesses their own way.
TEST(BuildFlags, NoFortifyWithoutOptimisationOrWithTheSanitizers)
{
	check_flags({
		{"Debug", {"-DCMAKE_BUILD_TYPE=Debug"}, {}, "", {}, {}},
		{"sanitizers", {"-DCMAKE_BUILD_TYPE=Release", "-DKESTUL_SANITIZE=ON"}, {}, "",
		 {" -fsanitize=address,undefined "}, {}},
	});
}

// What dpkg-buildflags prints on Debian 12, as debhelper passes it (build
// type None), and a packager's own choices against ours: theirs come last
// and win, and their _FORTIFY_SOURCE replaces ours.
TEST(BuildFlags, ThePackagersFlagsComeLast)
{
	check_flags({
		{"dpkg-buildflags",
		 {"-DCMAKE_BUILD_TYPE=None"},
		 {"CXXFLAGS=-g -O2 -ffile-prefix-map=/src=. -fstack-protector-strong -Wformat -Werror=format-security",
		  "CPPFLAGS=-Wdate-time -D_FORTIFY_SOURCE=2", "LDFLAGS=-Wl,-z,relro"},
		 " -D_FORTIFY_SOURCE=2 ",
		 {" -Werror=format-security ", " -Wdate-time ", " -D_FORTIFY_SOURCE=2 "},
		 {" -Wl,-z,relro "}},
		{"overrides",
		 {"-DCMAKE_BUILD_TYPE=None"},
		 {"CXXFLAGS=-O2 -fno-stack-protector", "CPPFLAGS=-D_FORTIFY_SOURCE=3", "LDFLAGS=-Wl,-z,lazy"},
		 " -D_FORTIFY_SOURCE=3 ",
		 {" -fno-stack-protector ", " -D_FORTIFY_SOURCE=3 "},
		 {" -Wl,-z,lazy "}},
	});
}

} // namespace
