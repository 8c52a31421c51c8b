#include "relay/timestamp.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>


namespace {

// Where the microseconds go in a stamp: after "YYYY-MM-DDTHH:MM:SS.".
constexpr std::size_t USEC_AT = 20;

// The date, the time of day and the offset change once a second at most:
// localtime_r runs only when the second changes.
void
cache_second(struct line_stamps *st, time_t second)
{
	struct tm tm;
	char text[128];

	if (localtime_r(&second, &tm) == nullptr)
		std::memset(&tm, 0, sizeof(tm));
	long off = tm.tm_gmtoff;
	// An offset with seconds (TZ=XXX-5:30:45, or a zone's old local mean
	// time) is rounded to the minutes a stamp can show, and the time of
	// day moved with it: the stamp must still name the instant read.
	long shown = (off < 0 ? off - 30 : off + 30) / 60 * 60;
	if (shown != off) {
		time_t moved = second + shown;
		if (gmtime_r(&moved, &tm) != nullptr)
			off = shown;
	}
	char sign = off < 0 ? '-' : '+';
	off = std::labs(off);
	std::snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d.000000%c%02ld:%02ld ",
	    tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
	    sign, off / 3600, off % 3600 / 60);
	std::memcpy(st->cached_text, text, STAMP_LEN);
	st->cached_second = second;
	st->cached = true;
}

} // namespace

void
timestamp_format(struct kestul_state *state, const struct timespec *ts, char *out)
{
	struct line_stamps *st = &state->stamps;

	if (!st->cached || st->cached_second != ts->tv_sec)
		cache_second(st, ts->tv_sec);
	std::memcpy(out, st->cached_text, STAMP_LEN);
	long usec = ts->tv_nsec / 1000;
	for (std::size_t i = USEC_AT + 6; i-- > USEC_AT; usec /= 10)
		out[i] = static_cast<char>('0' + usec % 10);
}

void
timestamp_note_read(struct kestul_state *state)
{
	if (!state->timestamps)
		return;
	clock_gettime(CLOCK_REALTIME, &state->stamps.read_time);
	if (state->pos == 0)
		state->stamps.held_since = state->stamps.read_time;
}

std::size_t
timestamp_fill(struct kestul_state *state, const unsigned char *data, std::size_t len,
    std::size_t *at, unsigned char *out, std::size_t room)
{
	struct line_stamps *st = &state->stamps;
	char stamp[STAMP_LEN];
	bool stamp_ready = false;
	std::size_t used = 0;

	while (*at < len) {
		const unsigned char *p = data + *at;
		std::size_t left = len - *at;
		auto *nl = static_cast<const unsigned char *>(std::memchr(p, '\n', left));
		std::size_t n = nl != nullptr ? static_cast<std::size_t>(nl - p) + 1 : left;
		std::size_t stamp_len = st->line_continues ? 0 : STAMP_LEN;

		// A line goes whole into one fill, so that a write a full disk
		// cuts holds the rest of the line it cut; only a line longer than
		// the room is parted.
		if (used > 0 && used + stamp_len + n > room)
			break;
		if (used + stamp_len >= room)
			break;
		if (stamp_len > 0) {
			// The first line of the batch may have begun in a read
			// before the latest.
			if (*at == 0)
				timestamp_format(state, &st->held_since, stamp);
			else if (!stamp_ready)
				timestamp_format(state, &st->read_time, stamp);
			stamp_ready = *at != 0;
			std::memcpy(out + used, stamp, STAMP_LEN);
			used += STAMP_LEN;
		}
		// A line longer than the room goes in parts; only the first is
		// stamped.
		std::size_t take = std::min(n, room - used);
		std::memcpy(out + used, p, take);
		used += take;
		*at += take;
		st->line_continues = take < n || nl == nullptr;
	}
	// What stays held came with the latest read.
	if (*at == len)
		st->held_since = st->read_time;
	return used;
}
