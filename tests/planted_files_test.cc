// kestul started by root beside a directory that the service's own user
// may write, as /run/NAME/ and /var/log/NAME/ often are.  Whatever that user
// plants where a pidfile or the output file goes (a symlink, a FIFO, a hard
// link, a file of its own, a directory) must not make root write, create or
// truncate any other file, nor stall the supervisor.  Each case runs in a
// private mount namespace with fake users, the service directory owned by
// one of them.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/e2e.h"
#include "support/fake_users.h"
#include "support/reaper.h"
#include "support/supervision.h"

namespace {

using kt::Supervision;

const kt::FakeUsers USERS = {
	"ktsvc:x:64150:64150::/home/ktsvc:/bin/sh\n",
	"ktsvc:x:64150:\n",
};
constexpr uid_t SVC = 64150;

constexpr char SECRET_TEXT[] = "root only\n";
constexpr char FOREIGN_TEXT[] = "4242\n";

enum class Plant { Symlink, DanglingSymlink, Fifo, ForeignFile, HardLink, LinkedRootSymlink, Directory };

const char *name_of(Plant p)
{
	switch (p) {
	case Plant::Symlink: return "symlink to a root-only file";
	case Plant::DanglingSymlink: return "dangling symlink";
	case Plant::Fifo: return "FIFO";
	case Plant::ForeignFile: return "file of the service user";
	case Plant::HardLink: return "hard link to a root-only file";
	case Plant::LinkedRootSymlink: return "second name of root's symlink to a root-only file";
	case Plant::Directory: return "directory";
	}
	return "?";
}

std::set<std::string> entries(const std::string &dir)
{
	std::set<std::string> names;
	for (const auto &e : std::filesystem::directory_iterator(dir))
		names.insert(e.path().filename());
	return names;
}

// A root-owned directory with root's secret file and, inside, the service
// user's directory svc/ where things get planted.
class Site {
public:
	Site()
	{
		EXPECT_EQ(chmod(top_.path().c_str(), 0755), 0);
		EXPECT_EQ(mkdir(svc().c_str(), 0755), 0);
		EXPECT_EQ(chown(svc().c_str(), SVC, SVC), 0);
		kt::write_file(secret(), SECRET_TEXT);
		EXPECT_EQ(chmod(secret().c_str(), 0600), 0);
	}

	std::string svc() const { return top_ / "svc"; }
	std::string in_svc(const std::string &name) const { return svc() + "/" + name; }
	std::string secret() const { return top_ / "secret"; }
	// Where a dangling symlink points: must never come to exist.
	std::string absent() const { return top_ / "absent"; }
	// Root's own symlink, outside the service directory.
	std::string root_link() const { return top_ / "root-link"; }
	std::string operator/(const std::string &name) const { return top_ / name; }

	// Plants p at svc/name as the service user would have it.  The hard
	// link is made by root: protected_hardlinks would stop the user from
	// linking a root-only file, but not one it may write, and the sysctl
	// is not set everywhere.
	void plant(Plant p, const std::string &name)
	{
		const std::string path = in_svc(name);
		switch (p) {
		case Plant::Symlink:
			ASSERT_EQ(symlink(secret().c_str(), path.c_str()), 0);
			break;
		case Plant::DanglingSymlink:
			ASSERT_EQ(symlink(absent().c_str(), path.c_str()), 0);
			break;
		case Plant::Fifo:
			ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
			break;
		case Plant::ForeignFile:
			kt::write_file(path, FOREIGN_TEXT);
			ASSERT_EQ(chmod(path.c_str(), 0666), 0);
			break;
		case Plant::HardLink:
			ASSERT_EQ(link(secret().c_str(), path.c_str()), 0);
			return;
		case Plant::LinkedRootSymlink:
			ASSERT_EQ(symlink(secret().c_str(), root_link().c_str()), 0);
			// link(2) makes a second name of the symlink itself.
			ASSERT_EQ(link(root_link().c_str(), path.c_str()), 0);
			return;
		case Plant::Directory:
			ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
			break;
		}
		ASSERT_EQ(lchown(path.c_str(), SVC, SVC), 0);
		ASSERT_EQ(lstat(path.c_str(), &planted_), 0);
		planted_name_ = name;
	}

	// Root's file as it was, nothing made through the dangling link, the
	// planted thing as it was planted, and nothing but `expected` in svc/.
	void expect_untouched(const std::set<std::string> &expected) const
	{
		EXPECT_EQ(kt::read_file(secret()), SECRET_TEXT);
		struct stat st;
		ASSERT_EQ(stat(secret().c_str(), &st), 0);
		EXPECT_EQ(st.st_mode, S_IFREG | 0600);
		EXPECT_EQ(st.st_uid, 0u);
		EXPECT_FALSE(kt::file_exists(absent()));
		EXPECT_EQ(entries(svc()), expected);
		if (planted_name_.empty())
			return;
		const std::string path = in_svc(planted_name_);
		ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
		EXPECT_EQ(st.st_ino, planted_.st_ino);
		EXPECT_EQ(st.st_mode, planted_.st_mode);
		EXPECT_EQ(st.st_uid, planted_.st_uid);
		if (S_ISREG(st.st_mode) && st.st_uid == SVC) {
			EXPECT_EQ(kt::read_file(path), FOREIGN_TEXT);
		}
	}

private:
	kt::TempDir top_;
	struct stat planted_ = {};
	std::string planted_name_;
};

// kestul [options] -- command as root in the fake users' namespace; the
// detached process's status, if there is one, in *detached.
kt::RunResult run_kestul(const std::vector<std::string> &options,
                         const std::vector<std::string> &command, std::vector<int> *detached)
{
	std::vector<std::string> argv = {kt::kestul_binary()};
	argv.insert(argv.end(), options.begin(), options.end());
	argv.push_back("--");
	argv.insert(argv.end(), command.begin(), command.end());
	kt::RunOptions opts;
	opts.timeout_seconds = 20;
	return kt::run_in_fake_users(USERS, argv, opts, detached);
}

struct PidfileOption {
	const char *flag;
	const char *label; // in the messages
};
const PidfileOption PIDFILE_OPTIONS[] = {{"-p", "pidfile"}, {"-P", "ppidfile"}};

constexpr char NEEDS_ROOT[] = "needs root: plants files owned by a fake user and runs kestul as "
                             "root in a private mount namespace";

TEST(PlantedFiles, PidfileIsNeverFollowedNorTakenWhenNotKestulsOwn)
{
	if (!kt::is_root())
		GTEST_SKIP() << NEEDS_ROOT;
	struct Case {
		Plant plant;
		const char *reason;
	};
	const Case cases[] = {
		{Plant::Symlink, "a symbolic link"},
		{Plant::DanglingSymlink, "a symbolic link"},
		{Plant::Fifo, "something other than a regular file"},
		{Plant::ForeignFile, "a file owned by another user"},
		{Plant::HardLink, "a file with more than one link"},
		{Plant::LinkedRootSymlink, "a symbolic link"},
		{Plant::Directory, "something other than a regular file"},
	};
	for (const PidfileOption &o : PIDFILE_OPTIONS) {
		for (const Case &c : cases) {
			SCOPED_TRACE(std::string(o.flag) + " on a " + name_of(c.plant));
			Site site;
			site.plant(c.plant, "app.pid");
			const std::string ran = site / "ran";
			std::vector<int> detached;
			kt::RunResult r = run_kestul({"-u", "ktsvc", o.flag, site.in_svc("app.pid")},
			                             {"/bin/sh", "-c", "touch " + ran}, &detached);
			EXPECT_EQ(r.exit_code(), 2) << kt::describe_status(r.status);
			EXPECT_EQ(r.err, std::string("kestul: ") + o.label + " ``" + site.in_svc("app.pid") +
			                     "'': refusing " + c.reason + "\n");
			EXPECT_TRUE(detached.empty()) << "nothing detached";
			EXPECT_FALSE(kt::file_exists(ran));
			site.expect_untouched({"app.pid"});
		}
	}
}

// A link in a directory part, as the service user could plant it or root
// made it, and what a start makes of it.
enum class DirectoryLink { Users, SecondNameOfRoots, Roots };
const struct DirectoryLinkCase {
	DirectoryLink link;
	const char *label;
	const char *reason; // null: followed
} DIRECTORY_LINK_CASES[] = {
	{DirectoryLink::Users, "the service user's link", "a symbolic link owned by another user"},
	{DirectoryLink::SecondNameOfRoots, "a second name of root's link",
	 "a symbolic link with more than one link"},
	{DirectoryLink::Roots, "root's link", nullptr},
};

// Makes path a link of kind l to target.
void
plant_directory_link(const Site &site, DirectoryLink l, const std::string &target, const std::string &path)
{
	switch (l) {
	case DirectoryLink::Users:
		ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
		ASSERT_EQ(lchown(path.c_str(), SVC, SVC), 0);
		break;
	case DirectoryLink::SecondNameOfRoots:
		ASSERT_EQ(symlink(target.c_str(), site.root_link().c_str()), 0);
		ASSERT_EQ(link(site.root_link().c_str(), path.c_str()), 0);
		break;
	case DirectoryLink::Roots:
		ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
		break;
	}
}

// A link in a directory part of a pidfile's path is judged as one on the
// way to the output file: the service user's svc/run -> a root-only
// directory, or a second name of root's own link, is refused before
// anything there is made or emptied; root's own link is followed.
TEST(PlantedFiles, PidfileDirectoryLinkOnTheWayIsJudgedByItsOwner)
{
	if (!kt::is_root())
		GTEST_SKIP() << NEEDS_ROOT;
	for (const PidfileOption &o : PIDFILE_OPTIONS) {
		for (const DirectoryLinkCase &c : DIRECTORY_LINK_CASES) {
			SCOPED_TRACE(std::string(o.flag) + " through " + c.label);
			Site site;
			const std::string private_dir = site / "private";
			ASSERT_EQ(mkdir(private_dir.c_str(), 0700), 0);
			const std::string roots_pid = private_dir + "/app.pid";
			kt::write_file(roots_pid, SECRET_TEXT);
			const std::string run = site.in_svc("run");
			ASSERT_NO_FATAL_FAILURE(plant_directory_link(site, c.link, private_dir, run));
			const std::string pidfile = run + "/app.pid";
			std::vector<int> detached;
			kt::RunResult r =
			    run_kestul({"-u", "ktsvc", o.flag, pidfile}, {"/bin/true"}, &detached);
			if (c.reason != nullptr) {
				EXPECT_EQ(r.exit_code(), 2) << kt::describe_status(r.status);
				EXPECT_EQ(r.err, std::string("kestul: ") + o.label + " ``" + pidfile +
				                     "'': refusing " + c.reason + "\n");
				EXPECT_TRUE(detached.empty()) << "nothing detached";
				EXPECT_EQ(kt::read_file(roots_pid), SECRET_TEXT);
			} else {
				EXPECT_EQ(r.exit_code(), 0) << r.err;
				EXPECT_EQ(detached, std::vector<int>{W_EXITCODE(1, 0)});
				EXPECT_FALSE(kt::file_exists(roots_pid)) << "the pidfile removed at the end";
			}
			site.expect_untouched({"run"});
		}
	}
}

// What the output file's open makes of each planted thing, at start and
// at a reopen alike.
struct OutputCase {
	Plant plant;
	const char *reason; // null: the file is used
};
const OutputCase OUTPUT_CASES[] = {
	{Plant::Symlink, "a symbolic link owned by another user"},
	{Plant::DanglingSymlink, "a symbolic link owned by another user"},
	{Plant::Fifo, "something other than a regular file or a character device"},
	// The user's own file takes what the user could have written to it
	// anyway: appended to, its owner and mode left alone.
	{Plant::ForeignFile, nullptr},
	{Plant::HardLink, "a file with more than one link"},
	{Plant::LinkedRootSymlink, "a symbolic link with more than one link"},
	{Plant::Directory, "something other than a regular file or a character device"},
};

TEST(PlantedFiles, OutputFileAtStartIsRefusedWhenPlantedAndKeptWhenTheAdminsOwn)
{
	if (!kt::is_root())
		GTEST_SKIP() << NEEDS_ROOT;
	for (const OutputCase &c : OUTPUT_CASES) {
		SCOPED_TRACE(name_of(c.plant));
		Site site;
		site.plant(c.plant, "app.log");
		std::vector<int> detached;
		kt::RunResult r = run_kestul({"-u", "ktsvc", "-o", site.in_svc("app.log")},
		                             {"/bin/echo", "a line"}, &detached);
		if (c.reason != nullptr) {
			EXPECT_EQ(r.exit_code(), 7) << kt::describe_status(r.status);
			EXPECT_EQ(r.err, "kestul: open " + site.in_svc("app.log") + ": refusing " +
			                     c.reason + "\n");
			EXPECT_TRUE(detached.empty()) << "nothing detached";
			site.expect_untouched({"app.log"});
			continue;
		}
		EXPECT_EQ(r.exit_code(), 0) << r.err;
		EXPECT_EQ(detached, std::vector<int>{W_EXITCODE(1, 0)}) << "the supervisor's ordinary end";
		EXPECT_EQ(kt::read_file(site.in_svc("app.log")), std::string(FOREIGN_TEXT) + "a line\n");
		struct stat st;
		ASSERT_EQ(stat(site.in_svc("app.log").c_str(), &st), 0);
		EXPECT_EQ(st.st_uid, SVC);
		EXPECT_EQ(st.st_mode, S_IFREG | 0666);
	}
}

TEST(PlantedFiles, AdminsOwnSymlinkedLogAndTheNullDeviceStillWork)
{
	if (!kt::is_root())
		GTEST_SKIP() << NEEDS_ROOT;
	Site site;
	// /var/log/app.log -> /srv/logs/app.log, made by root.
	const std::string real = site / "real.log";
	kt::write_file(real, "old\n");
	ASSERT_EQ(symlink(real.c_str(), site.in_svc("app.log").c_str()), 0);
	std::vector<int> detached;
	kt::RunResult r = run_kestul({"-o", site.in_svc("app.log")}, {"/bin/echo", "a line"}, &detached);
	EXPECT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_EQ(detached, std::vector<int>{W_EXITCODE(1, 0)});
	EXPECT_EQ(kt::read_file(real), "old\na line\n");

	detached.clear();
	r = run_kestul({"-o", "/dev/null", "-H"}, {"/bin/echo", "a line"}, &detached);
	EXPECT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(detached, std::vector<int>{W_EXITCODE(1, 0)});
	site.expect_untouched({"app.log"});
}

// A link in a directory part of the path is judged as one at the end: the
// user's svc/logs -> a root directory is refused, and so is a second name
// of root's own link; the admin's is followed, and a file may be created
// through it.
TEST(PlantedFiles, DirectoryLinkOnTheWayIsJudgedByItsOwner)
{
	if (!kt::is_root())
		GTEST_SKIP() << NEEDS_ROOT;
	for (const DirectoryLinkCase &c : DIRECTORY_LINK_CASES) {
		SCOPED_TRACE(c.label);
		Site site;
		const std::string private_dir = site / "private";
		ASSERT_EQ(mkdir(private_dir.c_str(), 0700), 0);
		const std::string logs = site.in_svc("logs");
		ASSERT_NO_FATAL_FAILURE(plant_directory_link(site, c.link, private_dir, logs));
		const std::string log = site.in_svc("logs/app.log");
		std::vector<int> detached;
		kt::RunResult r = run_kestul({"-o", log}, {"/bin/echo", "a line"}, &detached);
		if (c.reason != nullptr) {
			EXPECT_EQ(r.exit_code(), 7);
			EXPECT_EQ(r.err, "kestul: open " + log + ": refusing " + c.reason + "\n");
			EXPECT_TRUE(detached.empty()) << "nothing detached";
			EXPECT_EQ(entries(private_dir), std::set<std::string>{});
		} else {
			EXPECT_EQ(r.exit_code(), 0) << r.err;
			EXPECT_EQ(detached, std::vector<int>{W_EXITCODE(1, 0)});
			EXPECT_EQ(kt::read_file(private_dir + "/app.log"), "a line\n");
		}
		site.expect_untouched({"logs"});
	}
}

// The status file is replaced by a rename, never written through: what is
// found at its name, or at its temporary name, must be kestul's own regular
// file, or the start fails before anything is written or detached.  A link
// on the way is judged by its owner, as for the output file.
TEST(PlantedFiles, StatusFileOrItsTemporaryPlantedIsRefusedAtStart)
{
	if (!kt::is_root())
		GTEST_SKIP() << NEEDS_ROOT;
	const struct {
		Plant plant;
		const char *reason;
	} cases[] = {
		{Plant::Symlink, "a symbolic link"},
		{Plant::DanglingSymlink, "a symbolic link"},
		{Plant::Fifo, "something other than a regular file"},
		{Plant::ForeignFile, "a file owned by another user"},
		{Plant::HardLink, "a file with more than one link"},
		{Plant::Directory, "something other than a regular file"},
	};
	for (const char *name : {"app.status", ".app.status.tmp"}) {
		for (const auto &c : cases) {
			SCOPED_TRACE(std::string(name) + ": " + name_of(c.plant));
			Site site;
			site.plant(c.plant, name);
			const std::string ran = site / "ran";
			std::vector<int> detached;
			kt::RunResult r = run_kestul({"--status-file", site.in_svc("app.status")},
			                             {"/bin/sh", "-c", "touch " + ran}, &detached);
			EXPECT_EQ(r.exit_code(), 7) << kt::describe_status(r.status);
			std::string which = name[0] == '.' ? std::string(" (") + name + ")" : "";
			EXPECT_EQ(r.err, "kestul: status file " + site.in_svc("app.status") + ": refusing " +
			                     c.reason + which + "\n");
			EXPECT_TRUE(detached.empty()) << "nothing detached";
			EXPECT_FALSE(kt::file_exists(ran));
			site.expect_untouched({name});
		}
	}

	Site site;
	const std::string private_dir = site / "private";
	ASSERT_EQ(mkdir(private_dir.c_str(), 0700), 0);
	ASSERT_EQ(symlink(private_dir.c_str(), site.in_svc("state").c_str()), 0);
	ASSERT_EQ(lchown(site.in_svc("state").c_str(), SVC, SVC), 0);
	std::vector<int> detached;
	kt::RunResult r = run_kestul({"--status-file", site.in_svc("state/app.status")}, {"/bin/true"}, &detached);
	EXPECT_EQ(r.exit_code(), 7);
	EXPECT_EQ(r.err, "kestul: status file " + site.in_svc("state/app.status") +
	                     ": refusing a symbolic link owned by another user\n");
	EXPECT_EQ(entries(private_dir), std::set<std::string>{});
	site.expect_untouched({"state"});
}

// Starts kestul OPTIONS -P PIDFILE probe tick 0.02 in cwd among the fake
// users; returns the supervisor, once the invoker has returned 0.
pid_t start_ticking(Supervision &s, std::vector<std::string> options, const std::string &cwd)
{
	options.insert(options.end(), {"-P", s.supervisor_pidfile()});
	s.start(options, {"tick", "0.02"}, {
		.before_exec = [users_dir = s.dir()] {
			return kt::enter_private_mount_namespace() && kt::bind_fake_users(USERS, users_dir);
		},
		.cwd = cwd,
	});
	EXPECT_EQ(s.invoker_status(20), 0) << s.diagnostics();
	return s.supervisor();
}

// SIGTERM, and the seconds until the supervisor has ended with 1 (as the
// subreaper timed its end); -1 if it has not within the time given.
double stop(Supervision &s, double timeout)
{
	pid_t sup = s.supervisor();
	double sent = kt::now();
	EXPECT_EQ(kill(sup, SIGTERM), 0);
	kt::wait_until([&] { return s.reaped(sup).has_value(); }, timeout + 5);
	auto end = s.reaped(sup);
	if (!end || end->t - sent > timeout)
		return -1;
	EXPECT_TRUE(!end->signaled && end->code == 1) << s.diagnostics();
	return end->t - sent;
}

bool has_tick(const std::string &path)
{
	return kt::read_file(path).find("tick ") != std::string::npos;
}

TEST(PlantedFiles, ReopenRefusesWhatWasPlantedWarnsAndStillAnswersSigterm)
{
	if (!kt::is_root())
		GTEST_SKIP() << NEEDS_ROOT;
	for (const OutputCase &c : OUTPUT_CASES) {
		SCOPED_TRACE(name_of(c.plant));
		Site site;
		const std::string log = site.in_svc("app.log");
		Supervision s;
		pid_t sup = start_ticking(s, {"-u", "ktsvc", "-H", "-o", log}, site.svc());
		ASSERT_GT(sup, 0);
		ASSERT_TRUE(kt::wait_until([&] { return has_tick(log); })) << s.err();

		// The user's rotation: the log moved away, something else put
		// in its name, and the admin's SIGHUP.
		ASSERT_EQ(rename(log.c_str(), site.in_svc("app.log.1").c_str()), 0);
		site.plant(c.plant, "app.log");
		ASSERT_EQ(kill(sup, SIGHUP), 0);
		if (c.reason != nullptr) {
			const std::string warning = "kestul: reopen " + log + ": refusing " + c.reason + "\n";
			ASSERT_TRUE(kt::wait_until([&] { return s.err() == warning; }, 10)) << s.err();
			// The output goes on as after any failed reopen: to the
			// supervisor's standard output.
			EXPECT_TRUE(kt::wait_until([&] { return has_tick(s / "stdout"); }))
			    << "nothing relayed after the refusal";
		} else {
			EXPECT_TRUE(kt::wait_until([&] { return has_tick(log); })) << s.err();
		}
		double took = stop(s, 1.0);
		EXPECT_GE(took, 0) << "no end within a second of SIGTERM";
		if (c.reason != nullptr)
			site.expect_untouched({"app.log", "app.log.1"});
		else
			EXPECT_EQ(s.err(), "");
	}
}

// The pidfile is removed in the directory it was made in.  The service user
// who moves svc/run away during the run and puts a link to a root
// directory in its place, a pidfile of root's own in there, neither has
// root's file removed nor the real pidfile left behind.
TEST(PlantedFiles, PidfileIsRemovedWhereItWasMadeWhateverTookTheDirectorysName)
{
	if (!kt::is_root())
		GTEST_SKIP() << NEEDS_ROOT;
	Site site;
	const std::string run = site.in_svc("run");
	ASSERT_EQ(mkdir(run.c_str(), 0755), 0);
	ASSERT_EQ(chown(run.c_str(), SVC, SVC), 0);
	const std::string private_dir = site / "private";
	ASSERT_EQ(mkdir(private_dir.c_str(), 0700), 0);
	kt::write_file(private_dir + "/app.pid", SECRET_TEXT);

	Supervision s;
	ASSERT_GT(start_ticking(s, {"-u", "ktsvc", "-p", run + "/app.pid"}, site.svc()), 0);
	ASSERT_GT(kt::wait_for_pid(run + "/app.pid"), 0);
	ASSERT_EQ(rename(run.c_str(), site.in_svc("run.old").c_str()), 0);
	ASSERT_EQ(symlink(private_dir.c_str(), run.c_str()), 0);
	ASSERT_EQ(lchown(run.c_str(), SVC, SVC), 0);
	EXPECT_GE(stop(s, 10), 0);
	EXPECT_EQ(kt::read_file(private_dir + "/app.pid"), SECRET_TEXT);
	EXPECT_EQ(entries(site.in_svc("run.old")), std::set<std::string>{}) << "the pidfile left";
	EXPECT_EQ(s.err(), "");
}

} // namespace
