#include "support/fake_users.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <sstream>
#include <string>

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

// From the subreaper program's report: the command's status as if it had
// been our child, and those of the orphans in the order they ended.
void take_statuses(const std::string &report, int *command_status, std::vector<int> *orphans)
{
	std::istringstream in(report);
	std::string line;
	pid_t command = -1;
	while (std::getline(in, line)) {
		std::istringstream fields(line);
		std::string word, how;
		int code;
		fields >> word;
		if (word == "started") {
			fields >> command;
			continue;
		}
		if (!(fields >> how >> code))
			continue;
		int status = how == "signal" ? W_EXITCODE(0, code) : W_EXITCODE(code, 0);
		if (std::atoi(word.c_str()) == command)
			*command_status = status;
		else
			orphans->push_back(status);
	}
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
	std::vector<std::string> args = {test_program("in_fake_users"), users.passwd, users.group,
	                                 dir.path()};
	const std::string report = dir / "report";
	if (descendant_statuses != nullptr)
		args.insert(args.end(), {test_program("subreaper"), report});
	args.insert(args.end(), argv.begin(), argv.end());
	RunResult r = run_until_exit(args, opts);
	if (descendant_statuses != nullptr)
		take_statuses(read_file(report), &r.status, descendant_statuses);
	return r;
}

} // namespace kt
