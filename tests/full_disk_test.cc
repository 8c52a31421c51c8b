// The output file's disk fills up, end to end: the supervisor warns, goes
// on (restarting, answering signals), and writes again once there is room;
// lines are lost whole or kept whole, none is cut and none runs into the
// next.  Each case mounts a tiny tmpfs in a private mount namespace that
// only the scenario's processes see.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/e2e.h"
#include "support/full_disk.h"
#include "support/supervision.h"

namespace {

using kt::Supervision;

constexpr char NEEDS_ROOT[] = "needs root: mounts a tiny tmpfs in a private mount namespace";
const std::string NO_SPACE = "kestul: write: No space left on device\n";
// What -d puts before each line, as a regular expression.
const std::string STAMP = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\\.[0-9]{6}[+-][0-9]{2}:[0-9]{2} ";

// The mount exists only in the namespace of the scenario's processes;
// reach it through one of them.
std::string inside(pid_t pid, const std::string &path)
{
	return "/proc/" + std::to_string(pid) + "/root" + path;
}

TEST(FullDisk, IsWarnedAndWritingResumesOnceThereIsRoom)
{
	if (!kt::is_root())
		GTEST_SKIP() << NEEDS_ROOT;
	Supervision s;
	const std::string small = s / "small";
	ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
	const std::string line = "a line that finds no room";
	s.start({"-r", "-o", "small/out", "-p", "child.pid", "-P", "sup.pid", "--"},
	        {"report", s / "runs", "out", line},
	        {.before_exec = [small] { return kt::full_tmpfs(small, 16 * 1024); }});
	ASSERT_EQ(s.invoker_status(), 0) << s.diagnostics();
	pid_t sup = s.supervisor();
	ASSERT_GT(sup, 0);
	const std::string out = inside(sup, small + "/out");

	auto runs = [&] { return kt::count_of(kt::read_file(s / "runs"), "run pid="); };
	// A warning takes more than one write: judge stderr only when it ends
	// in a whole line, not between the writes of the next warning.
	std::string err;
	ASSERT_TRUE(kt::wait_until([&] {
		err = s.err();
		return kt::count_of(err, NO_SPACE) >= 2 && err.ends_with("\n") && runs() >= 3;
	}, 20)) << "runs: " << runs() << "\nstderr:\n" << s.err();
	EXPECT_TRUE(kt::process_alive(sup));
	int runs_while_full = runs();
	int warnings = kt::count_of(err, NO_SPACE);
	EXPECT_EQ(err.size(), NO_SPACE.size() * warnings) << "nothing but the warnings:\n" << err;
	EXPECT_EQ(kt::read_file(out), "");

	ASSERT_EQ(unlink(inside(sup, small + "/filler").c_str()), 0);
	ASSERT_TRUE(kt::wait_until([&] { return kt::read_file(out).find(line + "\n") == 0; }, 10))
	    << "nothing written once there is room again";
	ASSERT_EQ(kill(sup, SIGTERM), 0);
	s.ordinary_end(30);
	EXPECT_FALSE(kt::file_exists(s / "child.pid"));
	EXPECT_FALSE(kt::file_exists(s / "sup.pid"));
	std::printf("disk full: %d warnings \"write: No space left on device\" over %d runs on a full "
	            "16 KiB tmpfs, the supervisor kept restarting; after freeing, the output file "
	            "received lines again\n", warnings, runs_while_full);
}

// Lines of probe's "lines N", each whole and in order, and then the lines
// in tail, exactly; every line after stamp (a regular expression, for -d).
// "" when so, else the first line that is not; *kept (when not null) gets
// how many of probe's lines there are.
std::string whole_lines_then(const std::string &text, const std::vector<std::string> &tail,
                             const std::string &stamp = "", int *kept = nullptr)
{
	std::vector<std::string> lines;
	std::istringstream in(text);
	for (std::string line; std::getline(in, line);)
		lines.push_back(line);
	if (lines.size() < tail.size() || !text.ends_with("\n"))
		return "no whole last line: " + text.substr(text.size() > 80 ? text.size() - 80 : 0);
	const std::regex whole(stamp + "line ([0-9]+) (x*)"), stamped(stamp + "(.*)");
	int last = -1;
	for (std::size_t i = 0; i < lines.size(); i++) {
		std::smatch m;
		std::size_t from_end = lines.size() - i;
		if (from_end <= tail.size()) {
			if (!std::regex_match(lines[i], m, stamped) || m[1] != tail[tail.size() - from_end])
				return "cut: " + lines[i];
			continue;
		}
		if (!std::regex_match(lines[i], m, whole) ||
		    static_cast<std::size_t>(m[2].length()) != static_cast<std::size_t>(std::stoi(m[1]) % 97) ||
		    std::stoi(m[1]) <= last)
			return "cut: " + lines[i];
		last = std::stoi(m[1]);
		if (kept != nullptr)
			++*kept;
	}
	return "";
}

// The disk fills while the child writes; once there is room again the file
// goes on.
TEST(FullDisk, KeepsWholeLinesOnly)
{
	if (!kt::is_root())
		GTEST_SKIP() << NEEDS_ROOT;
	constexpr int LINES = 3000;
	// With -d a stamped chunk is longer than the line buffer: the tail
	// kept must still make the cut line whole.
	for (bool stamped : {false, true}) {
		SCOPED_TRACE(stamped ? "with -d" : "without -d");
		Supervision s;
		const std::string small = s / "small";
		ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
		const std::string room = s / "room", done = s / "done";
		const std::string after = "after the room";
		std::vector<std::string> options = {"-o", "small/out", "-P", "sup.pid", "--"};
		if (stamped)
			options.insert(options.begin(), "-d");
		// 32 KiB of room for the output file, then full: the lines of the
		// first batch, about 150 KiB, fill it in the middle of a chunk.
		s.start(options,
		        {"lines", std::to_string(LINES), "wait-file", room, "out", after, "wait-file", done},
		        {.before_exec = [small] { return kt::full_tmpfs(small, 64 * 1024, 32 * 1024); }});
		ASSERT_EQ(s.invoker_status(30), 0) << s.diagnostics();
		pid_t sup = s.supervisor();
		ASSERT_GT(sup, 0);
		const std::string out = inside(sup, small + "/out");
		ASSERT_TRUE(kt::wait_until([&] { return kt::count_of(s.err(), NO_SPACE) > 0; })) << s.err();
		kt::wait_until([] { return false; }, 0.5); // the rest of the first batch
		ASSERT_EQ(unlink(inside(sup, small + "/filler").c_str()), 0);
		kt::write_file(room, "");
		ASSERT_TRUE(kt::wait_until([&] { return kt::read_file(out).ends_with(after + "\n"); }))
		    << "nothing written once there is room again";
		std::string got = kt::read_file(out);
		kt::write_file(done, "");
		ASSERT_TRUE(s.ordinary_end(30).has_value());

		std::string err = s.err();
		int warnings = kt::count_of(err, NO_SPACE);
		EXPECT_EQ(err.size(), NO_SPACE.size() * warnings) << "nothing but the warnings:\n" << err;
		// Every line is one the child wrote, whole, in order; the last is
		// the one written after the room was made, and nothing of the line
		// the disk cut runs into it.
		int kept = 0;
		EXPECT_EQ(whole_lines_then(got, {after}, stamped ? STAMP : "", &kept), "");
		EXPECT_LT(kept, LINES) << "the disk never filled";
		std::printf("full disk%s: %d of %d lines kept whole in a 32 KiB file, %d warnings, none cut\n",
		    stamped ? " with -d" : "", kept, LINES, warnings);
	}
}

// SIGHUP while the disk is full and a line is cut.  When the path still
// names the file, the rest of that line goes there first, so the line is
// whole; when the file was rotated, the new file starts with a whole line
// and the old one ends in the cut line.
TEST(FullDisk, ASighupKeepsTheCutLineWhole)
{
	if (!kt::is_root())
		GTEST_SKIP() << NEEDS_ROOT;
	for (bool rotated : {false, true}) {
		SCOPED_TRACE(rotated ? "rotated" : "the same file");
		Supervision s;
		const std::string small = s / "small";
		ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
		const std::string room = s / "room", done = s / "done";
		s.start({"-H", "-o", "small/out", "-P", "sup.pid", "--"},
		        {"lines", "3000", "wait-file", room, "out", "after the room", "wait-file", done},
		        {.before_exec = [small] { return kt::full_tmpfs(small, 64 * 1024, 32 * 1024); }});
		ASSERT_EQ(s.invoker_status(30), 0) << s.diagnostics();
		pid_t sup = s.supervisor();
		ASSERT_GT(sup, 0);
		const std::string out = inside(sup, small + "/out"), old = inside(sup, small + "/out.1");
		ASSERT_TRUE(kt::wait_until([&] { return kt::count_of(s.err(), NO_SPACE) > 0; })) << s.err();
		kt::wait_until([] { return false; }, 0.5); // the rest of the lines
		ASSERT_FALSE(kt::read_file(out).ends_with("\n")) << "the disk cut no line";
		if (rotated) {
			ASSERT_EQ(rename(out.c_str(), old.c_str()), 0);
		}
		ASSERT_EQ(kill(sup, SIGHUP), 0);
		if (rotated) {
			ASSERT_TRUE(kt::wait_until([&] { return kt::file_exists(out); }));
		} else {
			kt::wait_until([] { return false; }, 0.3);
		}
		ASSERT_EQ(unlink(inside(sup, small + "/filler").c_str()), 0);
		kt::write_file(room, "");
		ASSERT_TRUE(kt::wait_until([&] { return kt::read_file(out).ends_with("after the room\n"); }))
		    << "nothing written once there is room again";
		std::string got = kt::read_file(out), before = kt::read_file(old);
		kt::write_file(done, "");
		ASSERT_TRUE(s.ordinary_end(30).has_value());
		if (rotated) {
			EXPECT_EQ(got, "after the room\n") << "the new file does not start with a whole line";
			EXPECT_FALSE(before.ends_with("\n")) << "the old file keeps the cut line";
		} else {
			EXPECT_EQ(whole_lines_then(got, {"after the room"}), "");
		}
		EXPECT_EQ(s.err().size(), NO_SPACE.size() * kt::count_of(s.err(), NO_SPACE))
		    << "nothing but the warnings:\n" << s.err();
	}
}

} // namespace
