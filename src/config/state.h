// The one record that holds kestul's configuration and run-time state.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <cstdint>

#include "platform/notify_socket.h"

struct pidfh;

// A line longer than LBUF_SIZE - 1 bytes goes to syslog in pieces of that
// size, and a partial line is held until that many bytes of it are.
inline constexpr std::size_t LBUF_SIZE = 4096;
// What one read of the child's pipe may bring, after the bytes held.
inline constexpr std::size_t RELAY_READ_SIZE = 49152;
// -d: room for stamped lines before they are written (relay/output.cc).
inline constexpr std::size_t STAMPED_SIZE = 8 * LBUF_SIZE;
// Supervisor lines waiting behind a full sink (relay/output.h).
inline constexpr std::size_t EVENT_RESERVE_SIZE = 1024;

// "2026-12-21T09:14:03.518207+01:00 ": the -d stamp with its space.
inline constexpr std::size_t STAMP_LEN = 33;
// The most of one line a cut write can leave unwritten: the longest write
// of the output file, a read's batch or -d's stamped lines (relay/streams.cc).
inline constexpr std::size_t FILE_TAIL_SIZE = RELAY_READ_SIZE;
static_assert(STAMPED_SIZE <= FILE_TAIL_SIZE);

// What -d keeps between two reads of the pipe (relay/timestamp.h).
struct line_stamps {
	struct timespec read_time;        // when the latest read returned
	struct timespec held_since;       // when the first byte now held in lbuf was read
	bool line_continues;              // the last byte relayed was no newline
	bool cached;                      // cached_text holds the stamp of cached_second
	time_t cached_second;
	char cached_text[STAMP_LEN];      // the stamp of cached_second, microseconds 0
};

// The child's bytes on their way to the sinks (relay/output.h).  A batch is
// what one read released, whole lines and pieces of long lines, at the front
// of lbuf (or the chunk do_output was handed).  Each sink takes it at its own
// pace without waiting; until every sink has taken all of it the pipe is not
// read, so the child's order holds between the sinks and nothing grows.
struct relay_batch {
	const unsigned char *data;        // the batch: lbuf, or do_output's chunk
	std::size_t len;                  // its bytes; 0 when no batch is out
	std::size_t piece;                // syslog cuts a longer line in pieces of this size
	std::size_t syslog_at;            // bytes syslog has taken
	std::size_t stream_at;            // bytes the file or standard output has taken (-d: into stamped)
	std::size_t stamped_at;           // -d: bytes of the stamped lines written
	std::size_t stamped_len;          // -d: bytes of the stamped lines filled
	int stalled_fd;                   // the full sink, registered for writing, or -1
	bool pipe_paused;                 // pipe_rd's read registration is off until the sinks drain
	bool stream_mid_line;             // the last byte the file or standard output took was no newline
	bool flushing;                    // relay_flush runs: a supervisor line only joins the reserve
	bool event_staged;                // the first supervisor line waiting is in stamped
	bool event_logged;                // and syslog has it
	bool draining;                    // the child is gone: drain_left more bytes are to be read
	std::size_t drain_left;
	int kind_fd;                      // the stream descriptor kind describes, or -1
	int kind;                         // how that descriptor is written without waiting (streams.cc)
	std::size_t events_len;           // bytes of events waiting
	std::uint64_t events_dropped;     // supervisor lines lost to a full reserve, not yet told
	unsigned char events[EVENT_RESERVE_SIZE];     // supervisor lines behind the batch
};

// Warnings the sinks met, each on standard error already, kept with -E
// until the relay's dispatcher writes them as supervisor lines
// (relay/warnings.h).  Texts one after another, each ended by a null.
struct warning_notes {
	std::size_t len;                  // bytes of texts kept
	std::uint64_t dropped;            // warnings that found no room, not yet counted as lost lines
	char text[EVENT_RESERVE_SIZE];
};

// Our own connection to the syslog socket (relay/syslog_send.h).
struct syslog_sender {
	int fd;                           // connected, non-blocking, or -1
	bool warned;                      // told once that there is no syslog socket
	pid_t pid;                        // the pid in the messages, 0 until the first
	std::size_t prefix_len;           // bytes of prefix: "TAG[PID]: "
	char prefix[288];
	time_t second;                    // the second time_text names
	char time_text[16];               // "Mmm dd hh:mm:ss"
	bool time_cached;
};

// What the stop of the current cycle has done; end_stop clears it in one
// statement at the cycle's end.
struct cycle_stop {
	pid_t group;                      // -g: the child's group while a member may remain, else 0
	bool group_terminated;            // SIGTERM went to the group
	bool group_told;                  // -E told of the members the child's end left
	bool kill_timer_armed;            // the -k timer runs and has not fired
	bool sigterm;                     // a stop came (SIGTERM): output still out is waited for a while only
	bool drop_timer_armed;            // that while runs (DROP_TIMER)
};

// The most of a STATUS= text kept, its terminating null included.
inline constexpr std::size_t STATUS_TEXT_MAX = 256;

// What the supervisor knows of one run's readiness (-N, --ready-fd; see
// supervise/readiness.h).  Reset at the start of every run.
struct readiness_run {
	int fd;                           // the run's notify socket or ready pipe's read end, or -1
	int child_fd;                     // the ready pipe's write end until the fork, or -1
	char socket_name[NOTIFY_NAME_MAX]; // $NOTIFY_SOCKET of the run
	uid_t uid;                        // whose messages count besides root's: kestul's own
	bool command_uids_known;          // command_uids holds what was last seen
	uid_t command_uids[2];            // the real and effective user of the command's process
	bool ready;                       // READY=1 or the newline came
	bool timer_armed;                 // the ready timer of this run runs
	bool start_failed;                // a waiting invoker was told why the start failed
	struct timespec deadline;         // CLOCK_MONOTONIC time the run must be ready by
	char status[STATUS_TEXT_MAX];     // the last STATUS= text, control characters replaced
};

// Who moves mode: parse_command_line from MODE_EXEC_ONLY to
// MODE_SUPERVISING when an option needs a supervisor; supervise() back to
// MODE_SUPERVISING at the start of every cycle; the SIGTERM step of the
// event loop to MODE_STOPPING; reap_child, or a failed fork, to
// MODE_CHILD_GONE.
inline constexpr int MODE_EXEC_ONLY = 0;   // no supervisor: become the command
inline constexpr int MODE_SUPERVISING = 1; // a child is starting or running
inline constexpr int MODE_STOPPING = 2;    // SIGTERM forwarded, waiting for the child
inline constexpr int MODE_CHILD_GONE = 3;  // no child: the cycle ends

// What the admin is told of the supervisor's work: -E's event lines, -x's
// statuses that mean done, --status-file (supervise/events.h).
inline constexpr int EXIT_STATUS_COUNT = 256;

// The service as the status file shows it.
enum service_state {
	SERVICE_STARTING, // the supervisor runs, no child yet
	SERVICE_RUNNING,  // a child runs
	SERVICE_STOPPING, // SIGTERM forwarded, or the last run has ended
	SERVICE_WAITING,  // waiting to restart
	SERVICE_STOPPED,  // the supervisor has ended
};

struct supervisor_report {
	bool log_events;                        // -E: event lines to the sinks
	bool success_exit[EXIT_STATUS_COUNT];   // -x: exit statuses that mean done
	bool success_exit_given;                // -x was given (else only 0 is a success)
	const char *status_file;                // --status-file path, or null
	int status_dir_fd;                      // the status file's directory, or -1
	const char *status_name;                // its last component, in status_dir_fd
	const char *status_temp;                // the temporary file's name there
	bool status_begun;                      // the supervisor has written it
	enum service_state service;             // what the status file says now
	struct timespec since;                  // CLOCK_REALTIME when service began
	std::int32_t runs;                      // children started so far
	bool ended;                             // a child has ended: last_status holds how
	int last_status;                        // its wait status
	bool end_pending;                       // its end waits to be told after its last bytes
	pid_t end_pid;                          // that child
	double end_after;                       // seconds from its fork to its collection
};

struct kestul_state {
	unsigned char lbuf[RELAY_READ_SIZE]; // the child's bytes: a batch out (see relay_batch), then a partial line
	std::uint64_t pos;                // bytes held in lbuf
	char **command_argv;              // the command and its arguments, null-terminated
	const char *child_pidfile;        // -p path, or null
	const char *supervisor_pidfile;   // -P path, or null
	const char *output_file;          // -o path, or null for no file output
	const char *syslog_tag;           // -T; "kestul" by default
	const char *title;                // -t; the command's name when not given
	const char *user;                 // -u name, or null to keep kestul's identity
	struct pidfh *supervisor_pidfh;   // the held -P pidfile, or null
	struct pidfh *child_pidfh;        // the held -p pidfile, or null
	std::int32_t mode;                // one of MODE_*, see above
	pid_t child_pid;                  // the child; 0 before a fork and in the child, -1 once gone
	int pipe_rd;                      // read end of the child's output pipe, or -1
	int pipe_wr;                      // write end, or -1; closed in the supervisor after fork
	std::int32_t nochdir;             // daemon(3)'s nochdir: 1 = stay, 0 = to / (-c)
	int kq;                           // the supervisor's event queue, or -1
	std::int32_t restart_delay;       // seconds between a child's end and the restart (-R)
	std::int32_t output_mask;         // streams relayed: 1 stdout, 2 stderr, 3 both (-m)
	std::int32_t syslog_priority;     // -s; LOG_NOTICE by default
	std::int32_t syslog_facility;     // -l; LOG_DAEMON by default
	std::int32_t noclose;             // daemon(3)'s noclose: 1 = keep 0-2, 0 = /dev/null (-f)
	bool close_inherited;             // -F: close the invoker's descriptors above 2 at start
	int output_fd;                    // the open output file, or -1
	std::size_t file_tail_len;        // bytes of the line a full disk cut still to go, 0 when none
	mode_t output_file_mode;          // creation mode of the output file (-M); 0600
	bool restart_enabled;             // restart the child after it ends (-r, -R); SIGTERM clears
	bool syslog_enabled;              // relay to syslog (-S, -s, -l, -T)
	bool reopen_on_sighup;            // SIGHUP reopens the output file (-H)
	bool timestamps;                  // stamp each line to the file or standard output (-d)
	struct line_stamps stamps;        // -d's times and the line it is in
	struct relay_batch out;           // the bytes on their way to the sinks
	struct warning_notes warnings;    // -E: the sinks' warnings not yet supervisor lines
	struct syslog_sender syslog;      // the syslog connection
	std::int32_t restart_count;       // restarts allowed (-C), -1 for no limit
	std::int32_t restarts_done;       // restarts counted against restart_count
	std::int32_t kill_after;          // -k: seconds from the forwarded SIGTERM to SIGKILL, 0 for never
	bool process_group;               // -g: the child leads a group of its own, stop signals go to it
	struct cycle_stop stop;           // the current cycle's stop: -g's group, the SIGTERM, -k
	std::int32_t restart_backoff;     // -B: the longest restart delay, 0 for a fixed delay
	std::int32_t backoff_previous;    // the last wait chosen with -B, 0 before the first
	struct timespec child_started;    // CLOCK_MONOTONIC time of the cycle's fork
	// Dispositions the supervisor changed for itself and gives back to the
	// command: SIGCHLD ignored at start (the supervisor needs the default to
	// learn of its child's end), SIGPIPE at its default (a log reader that
	// goes away must not kill the supervisor).
	bool sigchld_ignored;             // SIGCHLD was ignored at start: ignore it again for the command
	bool sigpipe_default;             // SIGPIPE was at its default: restore it for the command
	// -w: the invoker waits on start_wait_fd until it is told that the
	// command has been started; a process that might still fail to start
	// it holds start_report_fd, close-on-exec, and writes there the word
	// or its diagnostic (lifecycle/start_report.h).
	bool wait_for_start;              // -w
	int start_wait_fd;                // the invoker's read end, or -1
	int start_report_fd;              // the write end, or -1 once the start is told
	struct supervisor_report report;  // -E, -x, --status-file
	// -N and --ready-fd: the command says when it is ready; with -w the
	// invoker waits for that instead of the exec.
	bool notify;                      // -N: the command gets NOTIFY_SOCKET
	int ready_fd;                     // --ready-fd: the command's descriptor for the newline, or -1
	std::int32_t ready_timeout;       // --ready-timeout: seconds a run has to become ready
	int child_status;                 // the wait status of the child last collected
	struct readiness_run ready;       // the current run's
};

// Zero-fills the record, then stores every non-zero default, so that options
// may come in any order and a repeated option overwrites the earlier one.
void kestul_state_init(struct kestul_state *state);
