// Decimal conversion within inclusive bounds.
#pragma once

// Converts a decimal integer in [minval, maxval].  On success returns it and
// sets *errstr to null; on failure returns 0, sets errno (EINVAL or ERANGE)
// and *errstr to "invalid", "too small" or "too large".
long long strtonum(const char *numstr, long long minval, long long maxval,
                   const char **errstr);
