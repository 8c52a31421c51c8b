#include "platform/oom_protect.h"

#include <fcntl.h>
#include <linux/oom.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr char OOM_SCORE_ADJ_PATH[] = "/proc/self/oom_score_adj";

// The value before the first lowering, and whether there was one.
int oom_start;
bool oom_lowered;
// The lowest value a search found the kernel to accept; below the range
// until a search has run.
int oom_floor = OOM_SCORE_ADJ_MIN - 1;

bool
oom_read(int fd, int *value)
{
	char buf[16];
	ssize_t n = pread(fd, buf, sizeof(buf) - 1, 0);
	if (n <= 0)
		return false;
	buf[n] = '\0';
	char *end;
	long v = std::strtol(buf, &end, 10);
	if (end == buf || v < OOM_SCORE_ADJ_MIN || v > OOM_SCORE_ADJ_MAX)
		return false;
	*value = static_cast<int>(v);
	return true;
}

// A refused write leaves the value as it was.
bool
oom_write(int fd, int value)
{
	char buf[16];
	int len = std::snprintf(buf, sizeof(buf), "%d", value);
	return pwrite(fd, buf, len, 0) == len;
}

} // namespace

void
oom_protect(void)
{
	int fd = open(OOM_SCORE_ADJ_PATH, O_RDWR | O_CLOEXEC);
	if (fd == -1)
		return;
	int start;
	if (!oom_read(fd, &start) || start <= oom_floor) {
		close(fd);
		return;
	}
	// Without CAP_SYS_RESOURCE the kernel refuses (EACCES) anything below
	// the lowest value a privileged writer ever gave this process or an
	// ancestor, a bound it does not show: search for it, from -1000
	// (always accepted with the capability) up to the current value.
	int low = OOM_SCORE_ADJ_MIN;
	int high = start;
	if (oom_write(fd, low))
		high = low;
	else
		low++;
	while (low < high) {
		int mid = low + (high - low) / 2;
		if (oom_write(fd, mid))
			high = mid;
		else
			low = mid + 1;
	}
	close(fd);
	oom_floor = high;
	if (high != start && !oom_lowered) {
		oom_start = start;
		oom_lowered = true;
	}
}

void
oom_unprotect(void)
{
	if (!oom_lowered)
		return;
	int fd = open(OOM_SCORE_ADJ_PATH, O_WRONLY | O_CLOEXEC);
	if (fd == -1)
		return;
	(void)oom_write(fd, oom_start);
	close(fd);
}
