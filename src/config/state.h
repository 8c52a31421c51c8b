// The one record that holds kestul's configuration and run-time state.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "platform/pidfile.h"

inline constexpr std::size_t LBUF_SIZE = 4096;

inline constexpr int MODE_EXEC_ONLY = 0;   // no supervisor: become the command
inline constexpr int MODE_SUPERVISING = 1; // a child is starting or running
inline constexpr int MODE_STOPPING = 2;    // SIGTERM forwarded, waiting for the child
inline constexpr int MODE_CHILD_GONE = 3;  // no child: the cycle ends

struct kestul_state {
	unsigned char lbuf[LBUF_SIZE];
	std::uint64_t pos;
	char **command_argv;
	const char *child_pidfile;
	const char *supervisor_pidfile;
	const char *output_file;
	const char *syslog_tag;
	const char *title;
	const char *user;
	struct pidfh *supervisor_pidfh;
	struct pidfh *child_pidfh;
	std::int32_t mode;
	pid_t child_pid;
	int pipe_rd;
	int pipe_wr;
	std::int32_t nochdir;
	int kq;
	std::int32_t restart_delay;
	std::int32_t output_mask;
	std::int32_t syslog_priority;
	std::int32_t syslog_facility;
	std::int32_t noclose;
	int output_fd;
	mode_t output_file_mode;
	bool restart_enabled;
	bool syslog_enabled;
	bool reopen_on_sighup;
	std::int32_t restart_count;
	std::int32_t restarts_done;
	// Dispositions the supervisor changed for itself and gives back to the
	// command: SIGCHLD ignored at start (the supervisor needs the default to
	// learn of its child's end), SIGPIPE at its default (a log reader that
	// goes away must not kill the supervisor).
	bool sigchld_ignored;
	bool sigpipe_default;
};

// Zero-fills the record, then stores every non-zero default, so that options
// may come in any order and a repeated option overwrites the earlier one.
void kestul_state_init(struct kestul_state *state);
