// privilege_probe
//
// Writes to standard output what a command started by kestul -u holds and
// whether it can get root back, one "name=value" a line:
//   fds=0,1,2                  its open descriptors, listed before it opens any
//   uid=R,E,S  gid=R,E,S  groups=G1,G2,...   (groups ascending)
//   caps=INH,PRM,EFF,AMB       capability sets, from /proc/self/status
//   setuid(0)=ERRNO-NAME       each attempt, "ok" if it succeeded
//   seteuid(0)=...  setresuid(0,0,0)=...  setgid(0)=...  setegid(0)=...
//   setgroups({})=...  setgroups({0})=...
//   fsuid=N                    the file-system uid after setfsuid(0)
// The attempts come after the identity lines, so a success shows up only in
// its own line and the lines after it.
#include <fcntl.h>
#include <grp.h>
#include <sys/fsuid.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::string open_descriptors()
{
	// Asked of the kernel one number at a time, so that nothing opened
	// for the listing is counted.
	long limit = std::min(sysconf(_SC_OPEN_MAX), 65536L);
	std::vector<int> fds;
	for (int fd = 0; fd < limit; fd++)
		if (fcntl(fd, F_GETFD) != -1)
			fds.push_back(fd);
	std::string list;
	for (int fd : fds)
		list += (list.empty() ? "" : ",") + std::to_string(fd);
	return list;
}

std::string capabilities()
{
	std::ifstream in("/proc/self/status");
	std::string line, inh, prm, eff, amb;
	while (std::getline(in, line)) {
		auto value = line.substr(line.find('\t') + 1);
		if (line.rfind("CapInh:", 0) == 0)
			inh = value;
		else if (line.rfind("CapPrm:", 0) == 0)
			prm = value;
		else if (line.rfind("CapEff:", 0) == 0)
			eff = value;
		else if (line.rfind("CapAmb:", 0) == 0)
			amb = value;
	}
	return inh + "," + prm + "," + eff + "," + amb;
}

std::string outcome(int r)
{
	return r == 0 ? "ok" : strerrorname_np(errno);
}

} // namespace

int main()
{
	std::string fds = open_descriptors();
	uid_t ru, eu, su;
	gid_t rg, eg, sg;
	getresuid(&ru, &eu, &su);
	getresgid(&rg, &eg, &sg);
	int n = getgroups(0, nullptr);
	std::vector<gid_t> groups(n > 0 ? n : 0);
	n = getgroups(static_cast<int>(groups.size()), groups.data());
	groups.resize(n > 0 ? n : 0);
	std::sort(groups.begin(), groups.end());
	std::string group_list;
	for (gid_t g : groups)
		group_list += (group_list.empty() ? "" : ",") + std::to_string(g);

	std::printf("fds=%s\nuid=%u,%u,%u\ngid=%u,%u,%u\ngroups=%s\ncaps=%s\n", fds.c_str(), ru, eu, su,
	            rg, eg, sg, group_list.c_str(), capabilities().c_str());
	std::printf("setuid(0)=%s\n", outcome(setuid(0)).c_str());
	std::printf("seteuid(0)=%s\n", outcome(seteuid(0)).c_str());
	std::printf("setresuid(0,0,0)=%s\n", outcome(setresuid(0, 0, 0)).c_str());
	std::printf("setgid(0)=%s\n", outcome(setgid(0)).c_str());
	std::printf("setegid(0)=%s\n", outcome(setegid(0)).c_str());
	std::printf("setgroups({})=%s\n", outcome(setgroups(0, nullptr)).c_str());
	gid_t root_group = 0;
	std::printf("setgroups({0})=%s\n", outcome(setgroups(1, &root_group)).c_str());
	setfsuid(0);
	// setfsuid reports the previous value: asking for an impossible id
	// changes nothing and tells what the first call left.
	std::printf("fsuid=%d\n", setfsuid(static_cast<uid_t>(-1)));
	return 0;
}
