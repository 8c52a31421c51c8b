#include "platform/process_group.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

// Field 5 of /proc/PID/stat, the process group.  The command name, field 2,
// may hold spaces and parentheses: the fields after it start after its
// last ')'.
pid_t
group_of(int proc, const char *pid)
{
	char path[64], buf[512];
	std::strcpy(path, pid);
	std::strcat(path, "/stat");
	int fd = openat(proc, path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return -1;
	ssize_t n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	if (n <= 0)
		return -1;
	buf[n] = '\0';
	char *p = std::strrchr(buf, ')');
	char state;
	long ppid, pgrp;
	if (p == nullptr || std::sscanf(p + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3)
		return -1;
	return static_cast<pid_t>(pgrp);
}

} // namespace

int
count_group_members(pid_t pgid)
{
	int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (proc < 0)
		return 0;
	DIR *dir = fdopendir(proc);
	if (dir == nullptr) {
		close(proc);
		return 0;
	}
	int count = 0;
	while (struct dirent *e = readdir(dir)) {
		if (e->d_name[0] < '0' || e->d_name[0] > '9' || std::strlen(e->d_name) > 20)
			continue;
		if (group_of(dirfd(dir), e->d_name) == pgid)
			count++;
	}
	closedir(dir);
	return count;
}
