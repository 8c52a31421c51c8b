// Decimal conversion within inclusive bounds.
#pragma once

// Converts a decimal integer in [minval, maxval].  Leading white space and
// one sign are taken as strtoll takes them; anything after the digits, an
// empty text and a null numstr are invalid.  On success returns the value,
// sets *errstr to null and leaves errno alone; on failure returns 0, sets
// errno and *errstr: EINVAL and "invalid" (also when minval > maxval),
// ERANGE and "too small" or "too large" (also when the text overflows a long
// long, by its sign).  errstr may be null.
long long strtonum(const char *numstr, long long minval, long long maxval,
                   const char **errstr);
