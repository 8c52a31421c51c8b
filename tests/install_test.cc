// Installing kestul: the install rules place the binary, the manual and the
// completion under the prefix inside DESTDIR, and the Debian package built
// from the same rules says what it is and what it needs.
#include <dirent.h>
#include <sys/stat.h>

#include <regex>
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

bool
is_executable_file(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) == 0111;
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
	EXPECT_EQ(kt::read_file(usr + "/share/man/man8/kestul.8"),
	          kt::read_file(kt::source_file("man/kestul.8")));
	EXPECT_EQ(kt::read_file(usr + "/share/bash-completion/completions/kestul"),
	          kt::read_file(kt::source_file("completions/kestul")));
	EXPECT_TRUE(is_executable_file(usr + "/share/doc/kestul/examples/kestul-service.init"));
	EXPECT_TRUE(kt::file_exists(usr + "/share/doc/kestul/examples/kestul-service.logrotate"));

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
	kt::RunOptions opts;
	opts.cwd = out.path();
	opts.timeout_seconds = 120;
	auto r = kt::run({kt::find_program("cpack"), "-G", "DEB", "--config",
	                  std::string(KESTUL_BUILD_DIR) + "/CPackConfig.cmake", "-B", out.path()}, opts);
	ASSERT_EQ(r.exit_code(), 0) << r.out << r.err;

	std::string arch = kt::run({"dpkg", "--print-architecture"}).out;
	arch = arch.substr(0, arch.find('\n'));
	std::string deb = out / ("kestul_" KESTUL_VERSION "_" + arch + ".deb");
	ASSERT_TRUE(kt::file_exists(deb)) << r.out;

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
	for (const char *path : {"./usr/sbin/kestul", "./usr/share/man/man8/kestul.8",
	                         "./usr/share/bash-completion/completions/kestul"}) {
		SCOPED_TRACE(path);
		EXPECT_TRUE(std::regex_search(contents, std::regex(std::string(" ") + path + "\n")))
		    << contents;
	}
	EXPECT_TRUE(std::regex_search(contents, std::regex(R"(-rwxr-xr-x [^\n]* \./usr/sbin/kestul\n)")))
	    << contents;
}

} // namespace
