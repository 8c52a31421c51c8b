// Installing kestul: the install rules place the binary, the manual and the
// completion under the prefix inside DESTDIR, and the Debian package built
// from the same rules says what it is and what it needs.
#include <dirent.h>
#include <sys/stat.h>

#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/e2e.h"
#include "support/tools.h"

namespace {

// The configuration this tree was built with, for cmake --install --config.
std::string
build_type()
{
	std::string cache = kt::read_file(std::string(KESTUL_BUILD_DIR) + "/CMakeCache.txt");
	std::smatch m;
	if (std::regex_search(cache, m, std::regex("\nCMAKE_BUILD_TYPE:[A-Z]+=([^\n]*)")))
		return m[1];
	return "";
}

std::string
architecture()
{
	std::string arch = kt::run({"dpkg", "--print-architecture"}).out;
	return arch.substr(0, arch.find('\n'));
}

bool
is_executable_file(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) == 0111;
}

std::string
gunzip(const std::string &path)
{
	auto r = kt::run({"gzip", "-dc", path});
	EXPECT_EQ(r.exit_code(), 0) << path << ": " << r.err;
	return r.out;
}

// The MIT licence as LICENSE holds it, rebuilt from the Copyright and
// License fields of a machine-readable copyright file.
std::string
license_of_copyright_file(const std::string &copyright)
{
	std::smatch m;
	if (!std::regex_search(copyright, m, std::regex("\nFiles: \\*\nCopyright: ([^\n]+)\nLicense: Expat\n")))
		return "no Files, Copyright and License: Expat paragraph in:\n" + copyright;
	std::string text = "MIT License\n\nCopyright (c) " + m[1].str() + "\n\n";
	std::istringstream body(m.suffix().str());
	for (std::string line; std::getline(body, line) && line.starts_with(" ");)
		text += (line == " ." ? "" : line.substr(1)) + "\n";
	return text;
}

// Builds the Debian package from this tree into dir; returns its path, or
// "" after a failed assertion.
std::string
build_package(const kt::TempDir &dir)
{
	kt::RunOptions opts;
	opts.cwd = dir.path();
	opts.timeout_seconds = 120;
	auto r = kt::run({kt::find_program("cpack"), "-G", "DEB", "--config",
	                  std::string(KESTUL_BUILD_DIR) + "/CPackConfig.cmake", "-B", dir.path()}, opts);
	EXPECT_EQ(r.exit_code(), 0) << r.out << r.err;
	std::string deb = dir / ("kestul_" KESTUL_VERSION "_" + architecture() + ".deb");
	EXPECT_TRUE(kt::file_exists(deb)) << r.out;
	return kt::file_exists(deb) ? deb : "";
}

TEST(Install, PlacesBinaryManualAndCompletionUnderThePrefixInDestdir)
{
	std::string cmake = kt::find_program("cmake");
	if (cmake.empty())
		GTEST_SKIP() << "cmake is not on PATH";
	kt::TempDir dest;
	kt::RunOptions opts;
	opts.env = {"DESTDIR=" + dest.path()};
	auto r = kt::run({cmake, "--install", KESTUL_BUILD_DIR, "--prefix", "/usr",
	                  "--config", build_type()}, opts);
	ASSERT_EQ(r.exit_code(), 0) << r.out << r.err;

	std::string usr = dest / "usr";
	std::string sbin = usr + "/sbin/kestul";
	EXPECT_TRUE(is_executable_file(sbin)) << sbin;
	// The installed copy is the program, not a stray file of that name.
	EXPECT_EQ(kt::run({sbin, "-h"}).exit_code(), 0);
	EXPECT_EQ(gunzip(usr + "/share/man/man8/kestul.8.gz"),
	          kt::read_file(kt::source_file("man/kestul.8")));
	EXPECT_EQ(kt::read_file(usr + "/share/bash-completion/completions/kestul"),
	          kt::read_file(kt::source_file("completions/kestul")));
	EXPECT_TRUE(is_executable_file(usr + "/share/doc/kestul/examples/kestul-service.init"));
	EXPECT_TRUE(kt::file_exists(usr + "/share/doc/kestul/examples/kestul-service.logrotate"));
	EXPECT_EQ(gunzip(usr + "/share/doc/kestul/changelog.gz"),
	          kt::read_file(kt::source_file("packaging/changelog")));
	EXPECT_EQ(license_of_copyright_file(kt::read_file(usr + "/share/doc/kestul/copyright")),
	          kt::read_file(kt::source_file("LICENSE")));
	// gzip -n: no name and no time in the header, so a rebuild gives the
	// same bytes.
	for (const char *gz : {"/share/man/man8/kestul.8.gz", "/share/doc/kestul/changelog.gz"}) {
		SCOPED_TRACE(gz);
		std::string head = kt::read_file(usr + gz).substr(0, 10);
		ASSERT_EQ(head.size(), 10u);
		EXPECT_EQ(head.substr(0, 3), std::string("\x1f\x8b\x08", 3));
		EXPECT_EQ(head.substr(3, 5), std::string(5, '\0')) << "name or time in the gzip header";
	}

	// Nothing went beside the prefix.
	DIR *top = opendir(dest.path().c_str());
	ASSERT_NE(top, nullptr);
	std::string entries;
	while (struct dirent *e = readdir(top))
		if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
			entries += std::string(e->d_name) + " ";
	closedir(top);
	EXPECT_EQ(entries, "usr ");
}

TEST(Install, DebianPackageCarriesMetadataFilesAndComputedDepends)
{
	for (const char *tool : {"cpack", "dpkg-deb", "dpkg-shlibdeps", "dpkg"})
		if (kt::find_program(tool).empty())
			GTEST_SKIP() << tool << " is not installed (Debian packages cmake, dpkg-dev)";
	kt::TempDir out;
	std::string deb = build_package(out);
	ASSERT_NE(deb, "");
	std::string arch = architecture();

	auto field = [&](const std::string &name) {
		std::string v = kt::run({"dpkg-deb", "-f", deb, name}).out;
		return v.substr(0, v.find('\n'));
	};
	EXPECT_EQ(field("Package"), "kestul");
	EXPECT_EQ(field("Version"), KESTUL_VERSION);
	EXPECT_EQ(field("Architecture"), arch);
	EXPECT_EQ(field("Section"), "admin");
	EXPECT_NE(field("Maintainer"), "");
	EXPECT_NE(field("Description"), "");
	// dpkg-shlibdeps found the C library the binary links against.
	EXPECT_TRUE(std::regex_search(field("Depends"), std::regex(R"((^|, )libc6 \(>= [0-9.]+\))")))
	    << field("Depends");

	std::string contents = kt::run({"dpkg-deb", "-c", deb}).out;
	for (const char *path : {"./usr/sbin/kestul", "./usr/share/man/man8/kestul.8.gz",
	                         "./usr/share/bash-completion/completions/kestul",
	                         "./usr/share/doc/kestul/copyright", "./usr/share/doc/kestul/changelog.gz"}) {
		SCOPED_TRACE(path);
		EXPECT_TRUE(std::regex_search(contents, std::regex(std::string(" ") + path + "\n")))
		    << contents;
	}
	EXPECT_TRUE(std::regex_search(contents, std::regex(R"(-rwxr-xr-x [^\n]* \./usr/sbin/kestul\n)")))
	    << contents;
}

// A version bump in CMakeLists.txt needs its changelog entry.
TEST(Install, ChangelogsNewestEntryIsThisVersion)
{
	std::string parse = kt::find_program("dpkg-parsechangelog");
	if (parse.empty())
		GTEST_SKIP() << "dpkg-parsechangelog is not installed (Debian package dpkg-dev)";
	auto r = kt::run({parse, "-l", kt::source_file("packaging/changelog"), "-S", "Version"});
	EXPECT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_EQ(r.out, KESTUL_VERSION "\n");
	EXPECT_EQ(r.err, "");
}

// Whether this tree was built as a package is: optimised, without the
// sanitizers, which have their own checks in place of _FORTIFY_SOURCE.
std::string
why_not_a_release_build()
{
	std::string cache = kt::read_file(std::string(KESTUL_BUILD_DIR) + "/CMakeCache.txt");
	if (cache.find("\nKESTUL_SANITIZE:BOOL=ON\n") != std::string::npos)
		return "a sanitizer build has no _FORTIFY_SOURCE: its own checks stand in";
	if (build_type() == "Debug")
		return "a Debug build has no _FORTIFY_SOURCE: the fortified functions need optimisation";
	if (cache.find("\nKESTUL_HARDENING:BOOL=OFF\n") != std::string::npos)
		return "built with -DKESTUL_HARDENING=OFF";
	return "";
}

// cmake --install --strip installs what a Debian package ships: a stripped
// program (no symbols, no compiler notes) with every protection that
// hardening-check knows of.  It cannot see two of them here: its stack clash
// check recognises only the probe loop of a variable-size allocation, which
// kestul has none of (the probes of its large frames are there), and its
// control-flow check needs the CET property, which the linker drops because
// Debian 12's C start files (Scrt1.o, crti.o, crtn.o) lack it although
// kestul's own code has it (-fcf-protection).
TEST(Install, StrippedInstallIsHardenedAsADebianPackage)
{
	std::string cmake = kt::find_program("cmake"), readelf = kt::find_program("readelf");
	if (cmake.empty() || readelf.empty())
		GTEST_SKIP() << "cmake or readelf (Debian package binutils) is not installed";
	if (std::string why = why_not_a_release_build(); !why.empty())
		GTEST_SKIP() << why;
	kt::TempDir dest;
	kt::RunOptions opts;
	opts.env = {"DESTDIR=" + dest.path()};
	opts.timeout_seconds = 120;
	auto r = kt::run({cmake, "--install", KESTUL_BUILD_DIR, "--prefix", "/usr", "--config", build_type(),
	                  "--strip"},
	                 opts);
	ASSERT_EQ(r.exit_code(), 0) << r.out << r.err;
	std::string sbin = dest / "usr/sbin/kestul";
	EXPECT_EQ(kt::run({sbin, "--version"}).out, "kestul " KESTUL_VERSION "\n");
	std::string sections = kt::run({readelf, "-S", "-W", sbin}).out;
	ASSERT_NE(sections.find(".text"), std::string::npos) << sections;
	for (const char *unneeded : {".symtab", ".comment", ".debug_info"}) {
		SCOPED_TRACE(unneeded);
		EXPECT_EQ(sections.find(std::string(unneeded) + " "), std::string::npos) << sections;
	}

	std::string check = kt::find_program("hardening-check");
	if (check.empty())
		GTEST_SKIP() << "hardening-check is not installed (Debian package devscripts): the stripped "
		                "install was checked, its protections were not";
	r = kt::run({check, "--nocfprotection", sbin});
	EXPECT_EQ(r.exit_code(), 0) << r.out << r.err;
	for (const char *line : {" Position Independent Executable: yes\n", " Stack protected: yes\n",
	                         " Fortify Source functions: yes", " Read-only relocations: yes\n",
	                         " Immediate binding: yes\n"}) {
		SCOPED_TRACE(line);
		EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
	}
	EXPECT_TRUE(std::regex_search(r.out, std::regex(" Stack clash protection: (yes|unknown, no "
	                                                "-fstack-clash-protection instructions found)\n")))
	    << r.out;
}

// The release's entry names every option that kestul -h lists, by its
// letter where it has one.
TEST(Install, ChangelogsNewestEntryListsEveryOption)
{
	std::string changelog = kt::read_file(kt::source_file("packaging/changelog"));
	std::string entry = changelog.substr(0, changelog.find("\n -- "));
	std::string help = kt::run({kt::kestul_binary(), "-h"}).err;
	std::regex row(R"(^  (--[a-z-]+) +(-[A-Za-z])?)");
	std::istringstream lines(help);
	int rows = 0;
	for (std::string line; std::getline(lines, line);) {
		std::smatch m;
		if (!std::regex_search(line, m, row))
			continue;
		rows++;
		std::string name = m[2].matched ? m[2].str() : m[1].str();
		SCOPED_TRACE(name);
		EXPECT_TRUE(std::regex_search(entry, std::regex("[ \n]" + name + "([ ,;\n]|$)"))) << entry;
	}
	EXPECT_GT(rows, 0) << help;
}

// What a Debian archive would say of the package, pedantic tags included:
// no error, no warning, no pedantic remark, and no hardening tag at all.
TEST(Install, LintianFindsNoErrorOrWarningInTheDebianPackage)
{
	for (const char *tool : {"cpack", "dpkg-shlibdeps", "dpkg", "lintian"})
		if (kt::find_program(tool).empty())
			GTEST_SKIP() << tool << " is not installed (Debian packages cmake, dpkg-dev, lintian)";
	kt::TempDir out;
	std::string deb = build_package(out);
	ASSERT_NE(deb, "");
	kt::RunOptions opts;
	opts.timeout_seconds = 120;
	auto r = kt::run({kt::find_program("lintian"), "--pedantic", "--info", "--fail-on",
	                  "error,warning,pedantic", deb},
	                 opts);
	EXPECT_EQ(r.exit_code(), 0) << r.out << r.err;
	// Tags are "E: package: tag ...", "W: ...", "P: ..."; lintian's remark
	// about running as root is no finding about the package.
	std::string all = r.out + r.err;
	EXPECT_FALSE(std::regex_search(all, std::regex("(^|\n)[EWP]: "))) << all;
	for (const char *tag : {"hardening-", "binary-has-unneeded-section", "unstripped-binary"}) {
		SCOPED_TRACE(tag);
		EXPECT_EQ(all.find(tag), std::string::npos) << all;
	}
}

} // namespace
