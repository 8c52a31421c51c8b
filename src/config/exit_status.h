// kestul's exit statuses.  The numbers are part of the interface (the
// manual lists them): keep them when renaming.
#pragma once

inline constexpr int STATUS_HELP = 0;          // -h wrote the help text
inline constexpr int STATUS_FAILURE = 1;       // usage error, any later failure, every shutdown
inline constexpr int STATUS_PIDFILE_OPEN = 2;  // a pidfile cannot be opened
inline constexpr int STATUS_PIDFILE_HELD = 3;  // a pidfile is held by another process
inline constexpr int STATUS_BAD_PRIORITY = 4;  // unrecognized syslog priority
inline constexpr int STATUS_BAD_FACILITY = 5;  // unrecognized syslog facility
inline constexpr int STATUS_BAD_VALUE = 6;     // bad -C, -R, -k, -m or -M
inline constexpr int STATUS_OUTPUT_FILE = 7;   // the output file cannot be opened at start
