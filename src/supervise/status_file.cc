#include "supervise/status_file.h"

#include <err.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/exit_status.h"
#include "platform/pidfile.h"
#include "platform/safe_open.h"
#include "platform/write_all.h"
#include "relay/event_line.h"
#include "supervise/events.h"

namespace {

// Readable by everyone: the status is no secret, the point is that an
// unprivileged admin or monitor can read it.
constexpr mode_t STATUS_FILE_MODE = 0644;

// O_EXCL with O_NOFOLLOW: nothing is created through a planted link, and
// nothing planted under the temporary name is written to.
constexpr int TEMP_FLAGS = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

constexpr const char *SERVICE_NAMES[] = {"starting", "running", "stopping", "waiting", "stopped"};

void
value_state(const struct kestul_state *state, char *out, std::size_t size)
{
	std::snprintf(out, size, "%s", SERVICE_NAMES[state->report.service]);
}

void
value_pid(const struct kestul_state *state, char *out, std::size_t size)
{
	if (state->child_pid > 0 && state->report.service != SERVICE_STOPPED)
		std::snprintf(out, size, "%d", static_cast<int>(state->child_pid));
	else
		out[0] = '\0';
}

// RFC 3339 in local time, to the second, with the numeric offset.
void
value_since(const struct kestul_state *state, char *out, std::size_t size)
{
	struct tm tm;
	time_t second = state->report.since.tv_sec;

	if (localtime_r(&second, &tm) == nullptr)
		std::memset(&tm, 0, sizeof(tm));
	long off = tm.tm_gmtoff;
	char sign = off < 0 ? '-' : '+';
	off = std::labs(off);
	std::snprintf(out, size, "%04d-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld", tm.tm_year + 1900,
	    tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, sign, off / 3600,
	    off % 3600 / 60);
}

void
value_runs(const struct kestul_state *state, char *out, std::size_t size)
{
	std::snprintf(out, size, "%d", static_cast<int>(state->report.runs));
}

void
value_last(const struct kestul_state *state, char *out, std::size_t size)
{
	if (state->report.ended)
		child_end_text(state->report.last_status, out, size);
	else
		std::snprintf(out, size, "none");
}

void
value_supervisor(const struct kestul_state *, char *out, std::size_t size)
{
	std::snprintf(out, size, "%d", static_cast<int>(getpid()));
}

// With -N or --ready-fd: whether the current run is ready.
void
value_ready(const struct kestul_state *state, char *out, std::size_t size)
{
	std::snprintf(out, size, "%s", state->ready.ready ? "yes" : "no");
}

// With -N: the run's last STATUS=, control characters already replaced.
void
value_status(const struct kestul_state *state, char *out, std::size_t size)
{
	std::snprintf(out, size, "%s", state->ready.status);
}

bool
readiness_shown(const struct kestul_state *state)
{
	return state->notify || state->ready_fd >= 0;
}

bool
notify_shown(const struct kestul_state *state)
{
	return state->notify;
}

// The keys in the order the file gives them; a new key is a new row.  A
// row with a shown predicate is there only when it holds.
struct status_key {
	const char *key;
	void (*value)(const struct kestul_state *state, char *out, std::size_t size);
	bool (*shown)(const struct kestul_state *state);
};

constexpr status_key STATUS_KEYS[] = {
	{"state", value_state, nullptr},
	{"pid", value_pid, nullptr},
	{"since", value_since, nullptr},
	{"runs", value_runs, nullptr},
	{"last", value_last, nullptr},
	{"supervisor", value_supervisor, nullptr},
	{"ready", value_ready, readiness_shown},
	{"status", value_status, notify_shown},
};

// Why what is at name in dir may not be replaced, or null when it may
// (nothing there, or the supervisor's own regular file).
const char *
planted_reason(int dir, const char *name)
{
	struct stat st;

	if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
		return nullptr;
	return unsafe_file_reason(&st, SAFE_PIDFILE);
}

// Creates the temporary file; one left behind by a supervisor that was
// killed while writing it is its own and is replaced.  -1 with errno set,
// or with *refusal set when what is there was planted.
int
create_temp(const struct kestul_state *state, const char **refusal)
{
	const struct supervisor_report *r = &state->report;

	*refusal = nullptr;
	for (int attempt = 0; attempt < 3; attempt++) {
		int fd = openat(r->status_dir_fd, r->status_temp, TEMP_FLAGS, STATUS_FILE_MODE);
		if (fd >= 0 || errno != EEXIST)
			return fd;
		if ((*refusal = planted_reason(r->status_dir_fd, r->status_temp)) != nullptr)
			return -1;
		if (unlinkat(r->status_dir_fd, r->status_temp, 0) != 0 && errno != ENOENT)
			return -1;
	}
	errno = EEXIST;
	return -1;
}

// Writes the file; false with errno set, or with *refusal set and *which
// the name refused.
bool
replace_status_file(const struct kestul_state *state, const char **refusal, const char **which)
{
	const struct supervisor_report *r = &state->report;
	char text[1024 + STATUS_TEXT_MAX];
	std::size_t len = status_file_text(state, text, sizeof(text));

	*which = r->status_temp;
	int fd = create_temp(state, refusal);
	if (fd < 0)
		return false;
	// The mode asked for, whatever the umask.
	bool written = fchmod(fd, STATUS_FILE_MODE) == 0 && write_all(fd, text, len) == len;
	int saved = errno;
	if (close(fd) != 0 && written) {
		written = false;
		saved = errno;
	}
	if (written) {
		*which = r->status_name;
		// Replaced, a planted file would do no harm; refused, it shows.
		written = (*refusal = planted_reason(r->status_dir_fd, r->status_name)) == nullptr &&
		    renameat(r->status_dir_fd, r->status_temp, r->status_dir_fd, r->status_name) == 0;
		saved = errno;
	}
	if (!written)
		(void)unlinkat(r->status_dir_fd, r->status_temp, 0);
	errno = saved;
	return written;
}

// The start ends here: the pidfiles it holds go, as for a pidfile that
// cannot be had.  The message: "refusing a symbolic link", or for the
// temporary file "refusing a symbolic link (.NAME.tmp)", or the error.
[[noreturn]] void
fail_at_start(struct kestul_state *state, const char *why, const char *which)
{
	const struct supervisor_report *r = &state->report;
	int saved = errno;
	pidfile_remove(state->child_pidfh);
	pidfile_remove(state->supervisor_pidfh);
	errno = saved;
	if (why == nullptr)
		err(STATUS_OUTPUT_FILE, "status file %s", r->status_file);
	if (which != nullptr && which == r->status_temp)
		errx(STATUS_OUTPUT_FILE, "status file %s: refusing %s (%s)", r->status_file, why, which);
	errx(STATUS_OUTPUT_FILE, "status file %s: refusing %s", r->status_file, why);
}

} // namespace

std::size_t
status_file_text(const struct kestul_state *state, char *buf, std::size_t size)
{
	std::size_t used = 0;

	buf[0] = '\0';
	for (const auto &k : STATUS_KEYS) {
		char value[STATUS_TEXT_MAX + 64];
		if (k.shown != nullptr && !k.shown(state))
			continue;
		k.value(state, value, sizeof(value));
		int n = std::snprintf(buf + used, size - used, "%s=%s\n", k.key, value);
		if (n < 0 || static_cast<std::size_t>(n) >= size - used)
			return used;
		used += static_cast<std::size_t>(n);
	}
	return used;
}

void
open_status_file(struct kestul_state *state)
{
	struct supervisor_report *r = &state->report;
	const char *path = r->status_file;
	const char *why;
	char name[PATH_MAX];

	if (path == nullptr)
		return;
	r->status_dir_fd = open_parent_directory(path, name, &why);
	if (r->status_dir_fd < 0)
		fail_at_start(state, why, nullptr);
	// Held for the whole run, like the record.
	char *temp = nullptr;
	r->status_name = strdup(name);
	if (r->status_name == nullptr || asprintf(&temp, ".%s.tmp", name) < 0)
		fail_at_start(state, nullptr, nullptr);
	r->status_temp = temp;
	if ((why = planted_reason(r->status_dir_fd, r->status_name)) != nullptr)
		fail_at_start(state, why, r->status_name);
	// A directory the file cannot be put in is found now, not after
	// detaching, where nobody would hear of it.
	int fd = create_temp(state, &why);
	if (fd < 0)
		fail_at_start(state, why, r->status_temp);
	close(fd);
	(void)unlinkat(r->status_dir_fd, r->status_temp, 0);
}

void
write_status_file(struct kestul_state *state)
{
	struct supervisor_report *r = &state->report;
	const char *why, *which;

	if (r->status_dir_fd < 0)
		return;
	r->status_begun = true;
	if (replace_status_file(state, &why, &which))
		return;
	if (why == nullptr)
		event_warn(state, "status file %s", r->status_file);
	else if (which == r->status_temp)
		event_warnx(state, "status file %s: refusing %s (%s)", r->status_file, why, which);
	else
		event_warnx(state, "status file %s: refusing %s", r->status_file, why);
}
