// print_identity FILE
//
// Writes the identity it runs with into FILE, one "name=value" a line:
//   uid=REAL,EFFECTIVE,SAVED
//   gid=REAL,EFFECTIVE,SAVED
//   groups=G1,G2,...        (supplementary groups, ascending)
//   USER=...  LOGNAME=...  HOME=...  SHELL=...   ("<unset>" when missing)
// The file is written under a temporary name and renamed into place, so a
// reader that sees it sees all of it.
#include <err.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

const char *env_or_unset(const char *name)
{
	const char *v = std::getenv(name);
	return v != nullptr ? v : "<unset>";
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 2)
		errx(2, "usage: print_identity file");
	uid_t ru, eu, su;
	gid_t rg, eg, sg;
	if (getresuid(&ru, &eu, &su) != 0 || getresgid(&rg, &eg, &sg) != 0)
		err(2, "getres*id");
	int n = getgroups(0, nullptr);
	std::vector<gid_t> groups(n > 0 ? n : 0);
	if (n < 0 || getgroups(n, groups.data()) != n)
		err(2, "getgroups");
	std::sort(groups.begin(), groups.end());
	std::string list;
	for (gid_t g : groups)
		list += (list.empty() ? "" : ",") + std::to_string(g);

	std::string tmp = std::string(argv[1]) + ".tmp";
	FILE *f = std::fopen(tmp.c_str(), "w");
	if (f == nullptr)
		err(2, "%s", tmp.c_str());
	std::fprintf(f, "uid=%u,%u,%u\ngid=%u,%u,%u\ngroups=%s\nUSER=%s\nLOGNAME=%s\nHOME=%s\nSHELL=%s\n",
	             ru, eu, su, rg, eg, sg, list.c_str(), env_or_unset("USER"),
	             env_or_unset("LOGNAME"), env_or_unset("HOME"), env_or_unset("SHELL"));
	if (std::fclose(f) != 0 || std::rename(tmp.c_str(), argv[1]) != 0)
		err(2, "%s", argv[1]);
	return 0;
}
