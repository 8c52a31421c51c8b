// A path that keeps naming the same file after a change of directory.
#pragma once

// path made absolute against the working directory (a copy when it already
// is): the output file is reopened on SIGHUP, possibly after daemon(3) has
// changed to the root directory, where a relative name would miss it.  Null
// with errno set on failure; the caller frees it.
char *absolute_path(const char *path);
