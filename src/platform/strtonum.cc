#include "platform/strtonum.h"

#include <cctype>
#include <cerrno>
#include <climits>

namespace {

constexpr unsigned long long MAGNITUDE_MAX = LLONG_MAX;
// |LLONG_MIN| does not fit in a long long; the unsigned sum does.
constexpr unsigned long long NEGATIVE_MAGNITUDE_MAX = MAGNITUDE_MAX + 1;

long long
fail(int error, const char *reason, const char **errstr)
{
	if (errstr != nullptr)
		*errstr = reason;
	errno = error;
	return 0;
}

} // namespace

// Written out rather than wrapped around strtoll, so that a fuzzer can hold
// it against strtoll as an independent reference.  The C locale is assumed,
// as kestul never calls setlocale.
long long
strtonum(const char *numstr, long long minval, long long maxval,
         const char **errstr)
{
	if (numstr == nullptr || minval > maxval)
		return fail(EINVAL, "invalid", errstr);

	const unsigned char *p = reinterpret_cast<const unsigned char *>(numstr);
	while (std::isspace(*p))
		p++;
	bool negative = false;
	if (*p == '+' || *p == '-')
		negative = *p++ == '-';
	if (!std::isdigit(*p))
		return fail(EINVAL, "invalid", errstr);

	// Keep scanning past an overflow: trailing junk still makes the text
	// invalid rather than out of range.
	unsigned long long limit = negative ? NEGATIVE_MAGNITUDE_MAX : MAGNITUDE_MAX;
	unsigned long long magnitude = 0;
	bool overflow = false;
	for (; std::isdigit(*p); p++) {
		unsigned digit = *p - '0';
		if (overflow || magnitude > (limit - digit) / 10)
			overflow = true;
		else
			magnitude = magnitude * 10 + digit;
	}
	if (*p != '\0')
		return fail(EINVAL, "invalid", errstr);

	long long value;
	if (overflow)
		value = negative ? LLONG_MIN : LLONG_MAX;
	else if (negative)
		value = magnitude == NEGATIVE_MAGNITUDE_MAX ? LLONG_MIN
		                                             : -static_cast<long long>(magnitude);
	else
		value = static_cast<long long>(magnitude);

	if ((overflow && negative) || value < minval)
		return fail(ERANGE, "too small", errstr);
	if ((overflow && !negative) || value > maxval)
		return fail(ERANGE, "too large", errstr);
	if (errstr != nullptr)
		*errstr = nullptr;
	return value;
}
