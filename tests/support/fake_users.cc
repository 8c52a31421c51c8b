#include "support/fake_users.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdlib>
#include <sstream>

namespace kt {

namespace {

constexpr char NSSWITCH_FILES_ONLY[] = "passwd: files\ngroup: files\n";

bool bind_file(const std::string &dir, const std::string &name, const std::string &text,
               const char *target)
{
	std::string path = dir + "/" + name;
	write_file(path, text);
	// Read by the command after it has dropped root.
	if (chmod(path.c_str(), 0644) != 0)
		return false;
	return mount(path.c_str(), target, nullptr, MS_BIND, nullptr) == 0;
}

} // namespace

bool enter_private_mount_namespace()
{
	if (unshare(CLONE_NEWNS) != 0)
		return false;
	return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

bool bind_fake_users(const FakeUsers &users, const std::string &dir)
{
	return bind_file(dir, "passwd", users.passwd, "/etc/passwd") &&
	       bind_file(dir, "group", users.group, "/etc/group") &&
	       bind_file(dir, "nsswitch.conf", NSSWITCH_FILES_ONLY, "/etc/nsswitch.conf");
}

RunResult run_in_fake_users(const FakeUsers &users, const std::vector<std::string> &argv,
                            const RunOptions &opts, std::vector<int> *descendant_statuses)
{
	// The binds keep the files alive after this directory is gone, for
	// whatever the command leaves running.
	TempDir dir;
	std::string status_file = descendant_statuses != nullptr ? dir / "statuses" : "-";
	std::vector<std::string> args = {test_program("in_fake_users"), users.passwd, users.group,
	                                  dir.path(), status_file};
	args.insert(args.end(), argv.begin(), argv.end());
	RunResult r = run_until_exit(args, opts);
	if (descendant_statuses != nullptr) {
		std::istringstream in(read_file(status_file));
		int status;
		while (in >> status)
			descendant_statuses->push_back(status);
	}
	return r;
}

} // namespace kt
