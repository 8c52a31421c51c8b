/*
 * Reads facts about processes from the text files under /proc. A process that is gone yields an
 * empty or default result, because read_file() returns "" for a missing file and the parsers
 * accept that.
 */
#include "support/procfs.h"

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "support/e2e.h"

namespace kt {

namespace {

std::string proc_path(pid_t pid, const std::string &name)
{
	return "/proc/" + std::to_string(pid) + "/" + name;
}

} // namespace

std::string proc_status_field(pid_t pid, const std::string &name)
{
	std::istringstream in(read_file(proc_path(pid, "status")));
	std::string line;
	// Matching from the line's start up to the colon and tab keeps "Pid" from finding "PPid".
	while (std::getline(in, line))
		if (line.rfind(name + ":\t", 0) == 0)
			return line.substr(name.size() + 2);
	return "";
}

std::vector<std::string> proc_stat_fields(pid_t pid)
{
	std::string stat = read_file(proc_path(pid, "stat"));
	std::vector<std::string> fields;
	// The command name may itself hold spaces and parentheses, so the split starts after the last
	// one. Index 0 is therefore field 3, the state, and field n is at index n - 3.
	auto paren = stat.rfind(')');
	if (paren == std::string::npos || paren + 2 >= stat.size())
		return fields;
	std::istringstream in(stat.substr(paren + 2));
	for (std::string f; in >> f;)
		fields.push_back(f);
	return fields;
}

pid_t proc_parent(pid_t pid)
{
	auto f = proc_stat_fields(pid);
	return f.size() > 1 ? std::atoi(f[1].c_str()) : 0;
}

long proc_cpu_ticks(pid_t pid)
{
	auto f = proc_stat_fields(pid);
	// utime and stime are fields 14 and 15.
	return f.size() > 12 ? std::atol(f[11].c_str()) + std::atol(f[12].c_str()) : -1;
}

std::string proc_cmdline(pid_t pid)
{
	std::string s = read_file(proc_path(pid, "cmdline"));
	// Only trailing null bytes go; those between arguments stay.
	while (!s.empty() && s.back() == '\0')
		s.pop_back();
	return s;
}

std::vector<pid_t> proc_children(pid_t pid)
{
	std::vector<pid_t> kids;
	std::string task = proc_path(pid, "task");
	DIR *d = opendir(task.c_str());
	if (d == nullptr)
		return kids;
	while (struct dirent *e = readdir(d)) {
		if (e->d_name[0] == '.')
			continue;
		// The kernel lists children per thread, so the lists of all threads are joined.
		std::istringstream in(read_file(task + "/" + e->d_name + "/children"));
		for (pid_t kid; in >> kid;)
			kids.push_back(kid);
	}
	closedir(d);
	return kids;
}

std::vector<pid_t> proc_descendants(pid_t root)
{
	std::vector<pid_t> found;
	std::vector<pid_t> todo = proc_children(root);
	// Each process is looked up after its parent was found, so a parent comes before its children
	// in the result.
	while (!todo.empty()) {
		pid_t pid = todo.back();
		todo.pop_back();
		found.push_back(pid);
		for (pid_t kid : proc_children(pid))
			todo.push_back(kid);
	}
	return found;
}

std::string sigset_hex(const std::vector<int> &sigs)
{
	unsigned long long bits = 0;
	// Signal s is bit s - 1, as in the masks of /proc/PID/status: 15 alone gives 0000000000004000.
	for (int s : sigs)
		bits |= 1ULL << (s - 1);
	char buf[32];
	std::snprintf(buf, sizeof(buf), "%016llx", bits);
	return buf;
}

bool in_sigset(const std::string &hex, int sig)
{
	// The empty check comes first because stoull throws on an empty string, which is what
	// proc_status_field() returns for a missing process.
	return !hex.empty() && ((std::stoull(hex, nullptr, 16) >> (sig - 1)) & 1);
}

} // namespace kt
