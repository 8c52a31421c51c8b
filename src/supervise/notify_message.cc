/*
 * Turns one notification datagram into a struct, and separately makes its status text fit to
 * print. The parser cuts the datagram at newlines and hands each piece to a helper that fills in
 * the struct. Nothing is copied: the status view borrows the datagram's bytes, so that buffer must
 * outlive the view. For a repeated key the last accepted value wins.
 */
#include "supervise/notify_message.h"

#include <climits>

namespace {

// A decimal number of digits alone, no sign, no space, within max.
bool
parse_decimal(std::string_view text, std::uint64_t max, std::uint64_t *value)
{
	std::uint64_t n = 0;

	if (text.empty())
		return false;
	for (char c : text) {
		if (c < '0' || c > '9')
			return false;
		unsigned digit = static_cast<unsigned>(c - '0');
		// Tested before multiplying, so n never overflows. For max 2147483647 and n 214748364,
		// digit 7 gives the bound 214748364 and passes, while digit 8 gives 214748363 and is
		// refused. max must be at least 9, or the subtraction could wrap.
		if (n > (max - digit) / 10)
			return false;
		n = n * 10 + digit;
	}
	*value = n;
	return true;
}

void
take_assignment(std::string_view line, struct notify_message *msg)
{
	std::uint64_t n;
	auto eq = line.find('=');

	if (eq == std::string_view::npos)
		return;
	std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
	if (key == "READY") {
		if (value == "1")
			msg->ready = true;
	} else if (key == "STOPPING") {
		if (value == "1")
			msg->stopping = true;
	} else if (key == "STATUS") {
		msg->has_status = true;
		msg->status = value;
	} else if (key == "ERRNO") {
		if (parse_decimal(value, INT_MAX, &n)) {
			msg->has_errno = true;
			msg->error_number = static_cast<int>(n);
		}
	} else if (key == "EXTEND_TIMEOUT_USEC") {
		if (parse_decimal(value, UINT64_MAX, &n)) {
			msg->has_extend = true;
			msg->extend_usec = n;
		}
	}
}

} // namespace

bool
parse_notify_message(std::string_view datagram, struct notify_message *msg)
{
	*msg = {};
	if (datagram.find('\0') != std::string_view::npos)
		return false;
	while (!datagram.empty()) {
		auto nl = datagram.find('\n');
		// Without a newline nl is npos, and substr then takes all that is left, so the last line
		// needs no terminator.
		take_assignment(datagram.substr(0, nl), msg);
		if (nl == std::string_view::npos)
			break;
		datagram.remove_prefix(nl + 1);
	}
	return true;
}

void
notify_status_text(std::string_view text, char *out, std::size_t size)
{
	std::size_t n = 0, i = 0;

	// One byte stays reserved for the terminator; a size of 0 would wrap here.
	for (; i < text.size() && n < size - 1; i++) {
		auto c = static_cast<unsigned char>(text[i]);
		auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
		if (c == 0xc2 && next >= 0x80 && next <= 0x9f) {
			out[n++] = '?';
			i++;
		} else {
			out[n++] = c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c);
		}
	}
	if (i < text.size()) {
		// Cut: back to the start of the last character, and drop it
		// unless all of its bytes made it.
		std::size_t k = n;
		// With "a", 0xe2, 0x82 in out, n is 3 and k steps back to 2, just past the lead byte. 0xe2
		// announces three bytes, only two are there, so n becomes 1 and "a" remains.
		while (k > 0 && (static_cast<unsigned char>(out[k - 1]) & 0xc0) == 0x80)
			k--;
		if (k > 0 && static_cast<unsigned char>(out[k - 1]) >= 0xc0) {
			auto lead = static_cast<unsigned char>(out[k - 1]);
			std::size_t len = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : 2;
			if (n - (k - 1) < len)
				n = k - 1;
		}
	}
	out[n] = '\0';
}
