#include "relay/output.h"

#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "relay/pace.h"
#include "relay/streams.h"
#include "relay/syslog_lines.h"
#include "relay/syslog_send.h"
#include "relay/timestamp.h"
#include "relay/warnings.h"

namespace {

// A supervisor line in the reserve: its priority, its length (two bytes,
// low first), its text.
constexpr std::size_t EVENT_HEAD = 3;

// -d's stamped lines on their way, and a supervisor line's own form.  Out of
// the state record, so that its pages are touched only by the runs that use
// it.
unsigned char stamped[STAMPED_SIZE];

bool
flush_syslog(struct kestul_state *state)
{
	struct relay_batch *out = &state->out;

	if (!state->syslog_enabled)
		out->syslog_at = out->len;
	if (out->syslog_at < out->len) {
		out->syslog_at += syslog_lines(state, out->data + out->syslog_at,
		    out->len - out->syslog_at, out->piece);
		relay_post_warnings(state);
	}
	return out->syslog_at == out->len;
}

bool
flush_stamped(struct kestul_state *state)
{
	struct relay_batch *out = &state->out;

	if (out->stamped_at < out->stamped_len) {
		out->stamped_at += write_streams(stamped + out->stamped_at,
		    out->stamped_len - out->stamped_at, state);
		relay_post_warnings(state);
	}
	return out->stamped_at == out->stamped_len;
}

bool
flush_stream(struct kestul_state *state)
{
	struct relay_batch *out = &state->out;

	if (stream_fd(state) == -1) {
		out->stream_at = out->len;
		out->stamped_at = out->stamped_len = 0;
		return true;
	}
	// Syslog stamps its messages itself: -d is for the byte streams.
	if (!state->timestamps) {
		if (out->stream_at < out->len) {
			out->stream_at += write_streams(out->data + out->stream_at,
			    out->len - out->stream_at, state);
			relay_post_warnings(state);
		}
		return out->stream_at == out->len;
	}
	for (;;) {
		if (!flush_stamped(state))
			return false;
		if (out->stream_at == out->len)
			return true;
		out->stamped_at = 0;
		out->stamped_len = timestamp_fill(state, out->data, out->len, &out->stream_at,
		    stamped, sizeof(stamped));
	}
}

void
finish_batch(struct kestul_state *state)
{
	struct relay_batch *out = &state->out;

	if (out->data == state->lbuf) {
		state->pos -= out->len;
		std::memmove(state->lbuf, state->lbuf + out->len, state->pos);
	}
	out->data = nullptr;
	out->len = out->syslog_at = out->stream_at = 0;
}

// The stream's form of a supervisor line, into stamped: a line of its own.
void
stage_event(struct kestul_state *state, std::string_view text)
{
	struct relay_batch *out = &state->out;
	char *to = reinterpret_cast<char *>(stamped);
	std::size_t used = 0;

	if (out->stream_mid_line)
		to[used++] = '\n';
	if (state->timestamps) {
		struct timespec now;
		clock_gettime(CLOCK_REALTIME, &now);
		timestamp_format(state, &now, to + used);
		used += STAMP_LEN;
	}
	int n = std::snprintf(to + used, sizeof(stamped) - used, "kestul[%d]: %.*s\n",
	    static_cast<int>(getpid()), static_cast<int>(text.size()), text.data());
	used += std::min(static_cast<std::size_t>(std::max(n, 0)), sizeof(stamped) - used - 1);
	out->stamped_at = 0;
	out->stamped_len = used;
	// What the child writes next starts a line, stamped with -d.
	state->stamps.line_continues = false;
}

bool
flush_events(struct kestul_state *state)
{
	struct relay_batch *out = &state->out;

	while (out->events_len > 0) {
		int priority = out->events[0];
		std::size_t len = out->events[1] | static_cast<std::size_t>(out->events[2]) << 8;
		const unsigned char *text = out->events + EVENT_HEAD;
		if (!out->event_staged) {
			out->stamped_at = out->stamped_len = 0;
			if (stream_fd(state) != -1)
				stage_event(state, {reinterpret_cast<const char *>(text), len});
			out->event_staged = true;
			out->event_logged = !state->syslog_enabled;
		}
		if (!flush_stamped(state))
			return false;
		if (!out->event_logged) {
			enum syslog_sent sent = syslog_send(state, priority, text, len);
			relay_post_warnings(state);
			if (sent == SYSLOG_FULL)
				return false;
			out->event_logged = true;
		}
		out->events_len -= EVENT_HEAD + len;
		std::memmove(out->events, text + len, out->events_len);
		out->event_staged = false;
	}
	if (out->events_dropped > 0) {
		std::uint64_t n = out->events_dropped;
		out->events_dropped = 0;
		note_warnx(state, "%llu supervisor lines dropped behind a full output",
		    static_cast<unsigned long long>(n));
		relay_post_warnings(state);
	}
	return true;
}

// A write failure met while the relay writes out a supervisor line is that
// line's own: telling it in a line of its own would go to the same sink and
// fail the same way, again and again.
bool
writing_event(const struct kestul_state *state)
{
	return state->out.flushing && state->out.event_staged && state->out.len == 0;
}

const char *
sink_name(const struct kestul_state *state, int fd)
{
	if (fd >= 0 && fd == state->syslog.fd)
		return "syslog";
	if (fd >= 0 && fd == state->output_fd)
		return state->output_file;
	return "standard output";
}

} // namespace

bool
relay_release(struct kestul_state *state, std::size_t len, std::size_t piece)
{
	struct relay_batch *out = &state->out;

	assert(out->len == 0 && len <= state->pos);
	out->data = state->lbuf;
	out->len = len;
	out->piece = piece;
	out->syslog_at = out->stream_at = 0;
	return relay_flush(state);
}

bool
relay_flush(struct kestul_state *state)
{
	struct relay_batch *out = &state->out;
	bool done = false;

	out->flushing = true;
	for (;;) {
		if (out->len > 0) {
			bool logged = flush_syslog(state);
			bool streamed = flush_stream(state);
			if (logged && streamed)
				finish_batch(state);
		}
		if (out->len == 0 && flush_events(state)) {
			done = true;
			break;
		}
		assert(out->stalled_fd != -1);
		relay_await_room(state);
		if (state->kq >= 0)
			break;
	}
	out->flushing = false;
	if (done)
		relay_unpause(state);
	return done;
}

bool
relay_busy(const struct kestul_state *state)
{
	return state->out.len > 0 || state->out.events_len > 0 || state->out.draining;
}

void
relay_drop(struct kestul_state *state)
{
	struct relay_batch *out = &state->out;
	int fd = out->stalled_fd;

	if (!relay_busy(state))
		return;
	// What the full sink has not taken, and what was never offered.
	std::size_t held = state->pos - (out->data == state->lbuf ? out->len : 0);
	std::size_t lost = held;
	if (fd >= 0 && fd == state->syslog.fd)
		lost += out->len - out->syslog_at;
	else
		lost += out->len - out->stream_at + (out->stamped_len - out->stamped_at);
	note_warnx(state, "%s: %zu bytes of output dropped: not taken in time", sink_name(state, fd), lost);
	relay_post_warnings(state);
	if (fd >= 0)
		relay_forget_fd(state, fd);
	finish_batch(state);
	state->pos = 0;
	out->stamped_at = out->stamped_len = 0;
	out->events_len = 0;
	out->event_staged = false;
	out->draining = false;
	out->drain_left = 0;
}

void
do_output(const unsigned char *data, std::size_t len, struct kestul_state *state)
{
	struct relay_batch *out = &state->out;
	int kq = state->kq;

	assert(len <= LBUF_SIZE && out->len == 0);
	if (len == 0)
		return;
	out->data = data;
	out->len = len;
	out->piece = LBUF_SIZE;
	out->syslog_at = out->stream_at = 0;
	// Without the queue, relay_flush waits for a full sink.
	state->kq = -1;
	(void)relay_flush(state);
	state->kq = kq;
}

void
relay_event_line(struct kestul_state *state, int priority, std::string_view text)
{
	struct relay_batch *out = &state->out;
	std::size_t len = std::min(text.size(), sizeof(out->events) - EVENT_HEAD);

	if (out->events_len + EVENT_HEAD + len > sizeof(out->events)) {
		out->events_dropped++;
		return;
	}
	unsigned char *rec = out->events + out->events_len;
	rec[0] = static_cast<unsigned char>(priority);
	rec[1] = static_cast<unsigned char>(len & 0xff);
	rec[2] = static_cast<unsigned char>(len >> 8);
	// A newline would make two lines of one event.
	std::replace_copy_if(text.data(), text.data() + len, rec + EVENT_HEAD,
	    [](char c) { return c == '\r' || c == '\n'; }, ' ');
	out->events_len += EVENT_HEAD + len;
	if (!out->flushing && out->len == 0 && out->stalled_fd == -1)
		(void)relay_flush(state);
}

void
relay_post_warnings(struct kestul_state *state)
{
	struct warning_notes *notes = &state->warnings;
	int saved = errno;

	if (writing_event(state)) {
		// On standard error already: that is all they get.
		notes->len = 0;
		notes->dropped = 0;
		return;
	}
	state->out.events_dropped += notes->dropped;
	notes->dropped = 0;
	// Out of the notes before any is written: a line written at once meets
	// the sinks again, and what they note then is that step's own.
	char texts[sizeof(notes->text)];
	std::size_t len = notes->len;
	std::memcpy(texts, notes->text, len);
	notes->len = 0;
	for (std::size_t at = 0; at < len;) {
		std::string_view text(texts + at);
		at += text.size() + 1;
		relay_event_line(state, LOG_WARNING, text);
	}
	errno = saved;
}

void
relay_reopen_output(struct kestul_state *state)
{
	int fd = open_output_anew(state);
	// The warning of a failed open goes to the file still in use.
	relay_post_warnings(state);
	replace_output_file(state, fd);
}
