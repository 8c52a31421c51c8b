// strtonum against a plain strtoll conversion checked against the bounds.
//
// Input: the text, optionally followed by a zero byte and up to 16 bytes
// giving minval and maxval.  Text alone is tried against a few fixed bounds,
// those of kestul's options among them.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/strtonum.h"
#include "text_input.h"

namespace {

struct bounds {
	long long minval;
	long long maxval;
};

constexpr bounds FIXED_BOUNDS[] = {
	{LLONG_MIN, LLONG_MAX}, {1, 31536000}, {0, 128}, {0, 3}, {-1, 1}, {10, 0},
};

struct outcome {
	long long value;
	const char *errstr;
	int error;
};

outcome
reference(const char *text, long long minval, long long maxval)
{
	if (minval > maxval)
		return {0, "invalid", EINVAL};
	errno = 0;
	char *end;
	long long value = std::strtoll(text, &end, 10);
	bool range = errno == ERANGE;
	if (end == text || *end != '\0')
		return {0, "invalid", EINVAL};
	if ((range && value == LLONG_MIN) || value < minval)
		return {0, "too small", ERANGE};
	if ((range && value == LLONG_MAX) || value > maxval)
		return {0, "too large", ERANGE};
	return {value, nullptr, 0};
}

[[noreturn]] void
mismatch(const char *text, bounds b, const outcome &want, const outcome &got)
{
	std::fprintf(stderr, "strtonum(\"%s\", %lld, %lld): got %lld \"%s\" errno %d, "
	             "want %lld \"%s\" errno %d\n", text, b.minval, b.maxval,
	             got.value, got.errstr ? got.errstr : "(null)", got.error,
	             want.value, want.errstr ? want.errstr : "(null)", want.error);
	std::abort();
}

void
check(const char *text, bounds b)
{
	outcome want = reference(text, b.minval, b.maxval);
	const char *errstr = "untouched";
	// Success must leave errno as the caller had it.
	constexpr int CANARY = 4242;
	errno = CANARY;
	outcome got;
	got.value = strtonum(text, b.minval, b.maxval, &errstr);
	got.errstr = errstr;
	got.error = errno == CANARY ? 0 : errno;
	if (got.value != want.value || got.error != want.error ||
	    (got.errstr == nullptr) != (want.errstr == nullptr) ||
	    (got.errstr != nullptr && std::strcmp(got.errstr, want.errstr) != 0))
		mismatch(text, b, want, got);
	// A null errstr changes nothing but the place of the reason.
	if (strtonum(text, b.minval, b.maxval, nullptr) != want.value)
		mismatch(text, b, want, got);
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	std::string text;
	unsigned char raw[2 * sizeof(long long)];
	if (!split_text_input(data, size, &text, raw, sizeof(raw))) {
		for (const auto &b : FIXED_BOUNDS)
			check(text.c_str(), b);
		return 0;
	}
	bounds b;
	std::memcpy(&b.minval, raw, sizeof(b.minval));
	std::memcpy(&b.maxval, raw + sizeof(b.minval), sizeof(b.maxval));
	check(text.c_str(), b);
	return 0;
}
