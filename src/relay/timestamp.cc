#include "relay/timestamp.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "relay/streams.h"

namespace {

// Where the microseconds go in a stamp: after "YYYY-MM-DDTHH:MM:SS.".
constexpr std::size_t USEC_AT = 20;

// Room for a chunk of short lines with their stamps: lines of 11 bytes or
// more fill a whole chunk in one write; shorter ones take a few.
constexpr std::size_t STAMPED_SIZE = 4 * LBUF_SIZE;
static_assert(STAMPED_SIZE >= LBUF_SIZE + STAMP_LEN, "a stamped piece must fit");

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

void
timestamp_lines(const unsigned char *data, std::size_t len, struct kestul_state *state)
{
	struct line_stamps *st = &state->stamps;
	unsigned char out[STAMPED_SIZE];
	char first[STAMP_LEN], later[STAMP_LEN];
	const unsigned char *p = data, *end = data + len;
	std::size_t used = 0;

	timestamp_format(state, &st->held_since, first);
	timestamp_format(state, &st->read_time, later);
	while (p < end) {
		auto *nl = static_cast<const unsigned char *>(std::memchr(p, '\n', end - p));
		std::size_t n = nl != nullptr ? static_cast<std::size_t>(nl - p) + 1 :
		    static_cast<std::size_t>(end - p);
		std::size_t stamp = st->line_continues ? 0 : STAMP_LEN;

		if (used + stamp + n > sizeof(out)) {
			write_streams(out, used, state);
			used = 0;
		}
		std::memcpy(out + used, p == data ? first : later, stamp);
		used += stamp;
		std::memcpy(out + used, p, n);
		used += n;
		st->line_continues = nl == nullptr;
		p += n;
	}
	write_streams(out, used, state);
	// What stays held came with the latest read.
	st->held_since = st->read_time;
}
