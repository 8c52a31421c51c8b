/*
 * Runs strtonum over a table of texts and bounds, then calls it with null pointers. A table row
 * holds the value to return and either no reason or one of "invalid", "too small" and "too large",
 * and one loop checks value, reason and errno for it. The rows do not depend on one another,
 * because the reason pointer and errno are set anew before each call.
 */
#include "platform/strtonum.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <string_view>

namespace {

struct strtonum_case {
	const char *input;
	long long minval;
	long long maxval;
	long long value;
	const char *errstr; // null: accepted
};

constexpr strtonum_case CASES[] = {
	// The bounds of -R, and one past each.
	{"1", 1, 31536000, 1, nullptr},
	{"0", 1, 31536000, 0, "too small"},
	{"31536000", 1, 31536000, 31536000, nullptr},
	{"31536001", 1, 31536000, 0, "too large"},
	{"-1", 0, 128, 0, "too small"},
	{"129", 0, 128, 0, "too large"},
	{"-5", -5, 5, -5, nullptr},
	{"-6", -5, 5, 0, "too small"},
	// White space and sign as strtoll takes them.
	{" 7", 0, 10, 7, nullptr},
	{"\t\n\v\f\r 7", 0, 10, 7, nullptr},
	{"+7", 0, 10, 7, nullptr},
	{"-0", 0, 10, 0, nullptr},
	{" -3", -10, 10, -3, nullptr},
	{"007", 0, 10, 7, nullptr},
	{"010", 0, 10, 10, nullptr},
	{"0000000000000000000000000000001", 0, 10, 1, nullptr},
	// Not a number, or more than one.
	{"", 0, 10, 0, "invalid"},
	{" ", 0, 10, 0, "invalid"},
	{"+", 0, 10, 0, "invalid"},
	{"-", 0, 10, 0, "invalid"},
	{"+-1", -10, 10, 0, "invalid"},
	{"- 1", -10, 10, 0, "invalid"},
	{"7 ", 0, 10, 0, "invalid"},
	{"7\n", 0, 10, 0, "invalid"},
	{"7x", 0, 10, 0, "invalid"},
	{"x7", 0, 10, 0, "invalid"},
	{"0x10", 0, 100, 0, "invalid"},
	{"1e3", 0, 10000, 0, "invalid"},
	{"1.0", 0, 10, 0, "invalid"},
	{"1,000", 0, 10000, 0, "invalid"},
	{"99999999999999999999x", 0, 10, 0, "invalid"},
	// Impossible bounds are invalid whatever the text.
	{"5", 10, 0, 0, "invalid"},
	{"junk", 10, 0, 0, "invalid"},
	// The edges of long long, and overflow of it.
	{"9223372036854775807", LLONG_MIN, LLONG_MAX, LLONG_MAX, nullptr},
	{"-9223372036854775808", LLONG_MIN, LLONG_MAX, LLONG_MIN, nullptr},
	{"9223372036854775808", LLONG_MIN, LLONG_MAX, 0, "too large"},
	{"-9223372036854775809", LLONG_MIN, LLONG_MAX, 0, "too small"},
	{"18446744073709551616", LLONG_MIN, LLONG_MAX, 0, "too large"},
	{"99999999999999999999999999999", 0, 10, 0, "too large"},
	{"-99999999999999999999999999999", 0, 10, 0, "too small"},
	{"-99999999999999999999999999999", LLONG_MIN, LLONG_MAX, 0, "too small"},
};

TEST(Strtonum, ConvertsWithinBoundsOrGivesTheReason)
{
	for (const auto &c : CASES) {
		SCOPED_TRACE(testing::Message() << '"' << c.input << "\" in [" << c.minval << ", "
		                                << c.maxval << "]");
		// Neither null nor a reason, so a successful call that fails to store null in the pointer
		// is noticed.
		const char *errstr = "untouched";
		// Non-zero and unlike EINVAL or ERANGE, so that even clearing errno on success would show.
		errno = 12345;
		long long value = strtonum(c.input, c.minval, c.maxval, &errstr);
		EXPECT_EQ(value, c.value);
		if (c.errstr == nullptr) {
			EXPECT_EQ(errstr, nullptr);
			EXPECT_EQ(errno, 12345) << "success must leave errno alone";
		} else {
			ASSERT_NE(errstr, nullptr);
			EXPECT_STREQ(errstr, c.errstr);
			// Both range reasons share ERANGE: "129" in 0 to 128 is "too large" and must give
			// ERANGE, while "7x" gives EINVAL.
			EXPECT_EQ(errno, std::string_view(c.errstr) == "invalid" ? EINVAL : ERANGE);
		}
	}
}

TEST(Strtonum, NullTextIsInvalidAndNullErrstrIsAllowed)
{
	const char *errstr = nullptr;
	EXPECT_EQ(strtonum(nullptr, 0, 10, &errstr), 0);
	EXPECT_STREQ(errstr, "invalid");
	EXPECT_EQ(errno, EINVAL);

	EXPECT_EQ(strtonum("5", 0, 10, nullptr), 5);
	// errno still holds EINVAL from the null text, so the ERANGE checked next must come from this
	// call.
	EXPECT_EQ(strtonum("11", 0, 10, nullptr), 0);
	EXPECT_EQ(errno, ERANGE);
}

} // namespace
