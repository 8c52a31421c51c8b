#include "config/command_line.h"

#include <err.h>
#include <errno.h> // program_invocation_name
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/exit_status.h"
#include "config/syslog_names.h"
#include "platform/mode.h"
#include "platform/strtonum.h"
#include "supervise/restart.h"

namespace {

// --version has no letter: getopt_long returns a value no short option has.
constexpr int OPTION_VERSION = 0x100;
constexpr int OPTION_READY_FD = 0x101;
constexpr int OPTION_READY_TIMEOUT = 0x102;
constexpr int OPTION_STATUS_FILE = 0x103;

// Under the usual limit of 1024 open descriptors, and within select(2)'s
// reach for a command that waits on it that way.
constexpr int READY_FD_MAX = 1023;

constexpr char SHORT_OPTIONS[] = "+cdEFfgHNSwp:P:ru:o:M:s:l:t:m:R:T:C:k:hB:x:";

constexpr struct option LONG_OPTIONS[] = {
	{"change-dir", no_argument, nullptr, 'c'},
	{"close-fds", no_argument, nullptr, 'f'},
	{"close-inherited", no_argument, nullptr, 'F'},
	{"process-group", no_argument, nullptr, 'g'},
	{"sighup", no_argument, nullptr, 'H'},
	{"syslog", no_argument, nullptr, 'S'},
	{"wait", no_argument, nullptr, 'w'},
	{"output-file", required_argument, nullptr, 'o'},
	{"output-file-mode", required_argument, nullptr, 'M'},
	{"output-mask", required_argument, nullptr, 'm'},
	{"child-pidfile", required_argument, nullptr, 'p'},
	{"supervisor-pidfile", required_argument, nullptr, 'P'},
	{"restart", no_argument, nullptr, 'r'},
	{"restart-count", required_argument, nullptr, 'C'},
	{"restart-delay", required_argument, nullptr, 'R'},
	{"kill-after", required_argument, nullptr, 'k'},
	{"title", required_argument, nullptr, 't'},
	{"user", required_argument, nullptr, 'u'},
	{"syslog-priority", required_argument, nullptr, 's'},
	{"syslog-facility", required_argument, nullptr, 'l'},
	{"syslog-tag", required_argument, nullptr, 'T'},
	{"help", no_argument, nullptr, 'h'},
	{"timestamps", no_argument, nullptr, 'd'},
	{"restart-backoff", required_argument, nullptr, 'B'},
	{"log-events", no_argument, nullptr, 'E'},
	{"success-exit", required_argument, nullptr, 'x'},
	{"status-file", required_argument, nullptr, OPTION_STATUS_FILE},
	{"version", no_argument, nullptr, OPTION_VERSION},
	{"notify", no_argument, nullptr, 'N'},
	{"ready-fd", required_argument, nullptr, OPTION_READY_FD},
	{"ready-timeout", required_argument, nullptr, OPTION_READY_TIMEOUT},
	{nullptr, 0, nullptr, 0},
};

constexpr char USAGE_TEXT[] =
	"usage: kestul [-cdEFfgHNrSw] [-p child_pidfile] [-P supervisor_pidfile]\n"
	"              [-u user] [-o output_file] [-M output_file_mode] [-t title]\n"
	"              [-l syslog_facility] [-s syslog_priority]\n"
	"              [-T syslog_tag] [-m output_mask] [-R restart_delay_secs]\n"
	"              [-C restart_count] [-B restart_backoff_secs] [-k kill_after_secs]\n"
	"              [-x success_exits] [--status-file status_file]\n"
	"              [--ready-fd fd] [--ready-timeout ready_timeout_secs]\n"
	"command arguments ...\n";

constexpr char HELP_TEXT[] =
	"  --change-dir         -c         Change the current working directory to root\n"
	"  --close-fds          -f         Set stdin, stdout, stderr to /dev/null\n"
	"  --close-inherited    -F         Close inherited descriptors other than 0-2\n"
	"  --process-group      -g         Stop the whole process group of the child\n"
	"  --sighup             -H         Close and re-open output file on SIGHUP\n"
	"  --syslog             -S         Send output to syslog\n"
	"  --wait               -w         Return once the command has started, else 1\n"
	"  --notify             -N         Give the command NOTIFY_SOCKET; ready at READY=1\n"
	"  --ready-fd              <fd>    Ready when the command writes a newline to fd\n"
	"  --ready-timeout         <N>     Ready within N sec, or -w fails (60)\n"
	"  --output-file        -o <file>  Append output of the child process to file\n"
	"  --output-file-mode   -M <mode>  Output file mode of the child process\n"
	"  --output-mask        -m <mask>  What to send to syslog/file\n"
	"                                  1=stdout, 2=stderr, 3=both\n"
	"  --timestamps         -d         Start each file/stdout line with its time\n"
	"  --child-pidfile      -p <file>  Write PID of the child process to file\n"
	"  --supervisor-pidfile -P <file>  Write PID of the supervisor process to file\n"
	"  --restart            -r         Restart child if it terminates (1 sec delay)\n"
	"  --restart-count      -C <N>     Restart child at most N times, then exit\n"
	"  --restart-delay      -R <N>     Restart child if it terminates after N sec\n"
	"  --restart-backoff    -B <N>     Back off restarts up to N sec after short runs\n"
	"  --kill-after         -k <N>     Kill the child N sec after SIGTERM\n"
	"  --success-exit       -x <list>  Exit statuses that mean done: no restart\n"
	"  --log-events         -E         Log the supervisor's own events too\n"
	"  --status-file           <file>  Keep the service's state in file\n"
	"  --title              -t <title> Set the title of the supervisor process\n"
	"  --user               -u <user>  Drop privileges, run as given user\n"
	"  --syslog-priority    -s <prio>  Set syslog priority\n"
	"  --syslog-facility    -l <flty>  Set syslog facility\n"
	"  --syslog-tag         -T <tag>   Set syslog tag\n"
	"  --help               -h         Show this help\n"
	"  --version                       Show the version\n";

// Converts the option's argument within [minval, maxval] or exits, the
// diagnostic starting with what.
long long
option_number(const char *what, long long minval, long long maxval)
{
	const char *errstr;
	long long value = strtonum(optarg, minval, maxval, &errstr);

	if (errstr != nullptr)
		errx(STATUS_BAD_VALUE, "%s: %s", what, errstr);
	return value;
}

// The directory that holds path's last component.
std::string
directory_of(std::string_view path)
{
	auto slash = path.rfind('/');
	if (slash == std::string_view::npos)
		return ".";
	if (slash == 0)
		return "/";
	return std::string(path.substr(0, slash));
}

std::string_view
last_component(std::string_view path)
{
	auto slash = path.rfind('/');
	return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Whether two paths name one file, decided before either need exist: two
// names of one existing file, or one name in one directory however the
// directory is reached (x, ./x, /abs/x, a link to the directory).
bool
name_same_file(std::string_view a, std::string_view b)
{
	struct stat sa, sb;
	if (lstat(std::string(a).c_str(), &sa) == 0 && lstat(std::string(b).c_str(), &sb) == 0)
		return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
	if (stat(directory_of(a).c_str(), &sa) != 0 || stat(directory_of(b).c_str(), &sb) != 0)
		return a == b;
	return last_component(a) == last_component(b) && sa.st_dev == sb.st_dev &&
	       sa.st_ino == sb.st_ino;
}

// The options that keep a supervisor around the command; the others only
// shape how the command is started.
bool
needs_supervisor(const struct kestul_state *state)
{
	return state->output_file != nullptr || state->child_pidfile != nullptr ||
	       state->supervisor_pidfile != nullptr || state->restart_enabled ||
	       state->syslog_enabled || state->kill_after > 0 || state->process_group ||
	       state->notify || state->ready_fd >= 0 || state->report.log_events ||
	       state->report.status_file != nullptr;
}

[[noreturn]] void
version()
{
	std::fputs("kestul " KESTUL_VERSION "\n", stdout);
	// A version nobody could read is no success: say so in the status.
	if (std::fflush(stdout) == EOF)
		err(STATUS_FAILURE, "stdout");
	std::exit(0);
}

// Why syslog readers would misread tag, or null: the tag ends at a blank,
// "[" (the pid), ":" or a control character, so what follows would be
// taken for the message.
const char *
syslog_tag_fault(std::string_view tag)
{
	if (tag.empty())
		return "empty";
	for (unsigned char c : tag) {
		if (c == ' ')
			return "holds a blank";
		if (c < 0x20 || c == 0x7f)
			return "holds a control character";
	}
	if (tag.find_first_of("[]:") != std::string_view::npos)
		return "holds '[', ']' or ':'";
	return nullptr;
}

} // namespace

void
usage(int status)
{
	std::fputs(USAGE_TEXT, stderr);
	std::fputs(HELP_TEXT, stderr);
	std::exit(status);
}

void
parse_command_line(struct kestul_state *state, int argc, char **argv)
{
	const char *errstr;
	void *mode_set;
	int code, ch;

	// One name in front of every diagnostic, getopt_long's (which names
	// argv[0]) and err(3)'s alike, however kestul was invoked: a path, a
	// link of another name.
	program_invocation_name = program_invocation_short_name = const_cast<char *>("kestul");
	if (argc > 0)
		argv[0] = program_invocation_name;
	while ((ch = getopt_long(argc, argv, SHORT_OPTIONS, LONG_OPTIONS, nullptr)) != -1) {
		switch (ch) {
		case 'c':
			state->nochdir = 0;
			break;
		case 'f':
			state->noclose = 0;
			break;
		case 'F':
			state->close_inherited = true;
			break;
		case 'g':
			state->process_group = true;
			break;
		case 'H':
			state->reopen_on_sighup = true;
			break;
		case 'S':
			state->syslog_enabled = true;
			break;
		case 'w':
			state->wait_for_start = true;
			break;
		case 'N':
			state->notify = true;
			break;
		case OPTION_READY_FD:
			state->ready_fd = option_number("invalid ready fd", STDERR_FILENO + 1, READY_FD_MAX);
			break;
		case OPTION_READY_TIMEOUT:
			state->ready_timeout = option_number("invalid ready timeout", 1, 86400);
			break;
		case 'o':
			state->output_file = optarg;
			break;
		case 'M':
			if ((mode_set = setmode(optarg)) != nullptr) {
				state->output_file_mode = getmode(mode_set, 0);
				std::free(mode_set);
			}
			// A log file that runs as its owner or group is no log file.
			if (mode_set == nullptr || (state->output_file_mode & (S_ISUID | S_ISGID)) != 0)
				errx(STATUS_BAD_VALUE, "unrecognized output file mode: %s", optarg);
			break;
		case 'm':
			state->output_mask = option_number("unrecognized output mask", 0, 3);
			break;
		case 'p':
			state->child_pidfile = optarg;
			break;
		case 'P':
			state->supervisor_pidfile = optarg;
			break;
		case 'r':
			state->restart_enabled = true;
			break;
		case 'C':
			state->restart_count = option_number("invalid restart count", 0, 128);
			break;
		case 'R':
			state->restart_enabled = true;
			state->restart_delay = option_number("invalid restart delay", 1, 31536000);
			break;
		case 'k':
			state->kill_after = option_number("invalid kill timeout", 1, 86400);
			break;
		case 'B':
			state->restart_enabled = true;
			state->restart_backoff = option_number("invalid restart backoff", 1, 31536000);
			break;
		case 'd':
			state->timestamps = true;
			break;
		case 'E':
			state->report.log_events = true;
			break;
		case 'x':
			if (!parse_success_exits(optarg, state->report.success_exit, &errstr))
				errx(STATUS_BAD_VALUE, "invalid success exit: %s", errstr);
			state->report.success_exit_given = true;
			break;
		case OPTION_STATUS_FILE:
			state->report.status_file = optarg;
			break;
		case 't':
			state->title = optarg;
			break;
		case 'u':
			state->user = optarg;
			break;
		case 's':
			if ((code = find_syslog_code(prioritynames, optarg)) == -1)
				errx(STATUS_BAD_PRIORITY, "unrecognized syslog priority");
			state->syslog_priority = code;
			state->syslog_enabled = true;
			break;
		case 'l':
			if ((code = find_syslog_code(facilitynames, optarg)) == -1)
				errx(STATUS_BAD_FACILITY, "unrecognized syslog facility");
			state->syslog_facility = code;
			state->syslog_enabled = true;
			break;
		case 'T':
			if ((errstr = syslog_tag_fault(optarg)) != nullptr) {
				warnx("invalid syslog tag: %s", errstr);
				usage(STATUS_FAILURE);
			}
			state->syslog_tag = optarg;
			state->syslog_enabled = true;
			break;
		case 'h':
			usage(STATUS_HELP);
		case OPTION_VERSION:
			version();
		default:
			usage(STATUS_FAILURE);
		}
	}

	if (needs_supervisor(state))
		state->mode = MODE_SUPERVISING;
	// Known only once -R has been seen, wherever it stands.
	if (state->restart_backoff != 0 && state->restart_backoff < state->restart_delay)
		errx(STATUS_BAD_VALUE, "invalid restart backoff: less than the restart delay");
	// Past the end too: with no argv[0] at all getopt_long leaves optind
	// at 1, beyond an empty argument vector.
	if (optind >= argc)
		usage(STATUS_FAILURE);
	// A run is ready by one word of one protocol: two would leave open
	// which of them counts.
	if (state->notify && state->ready_fd >= 0) {
		warnx("--notify and --ready-fd exclude each other");
		usage(STATUS_FAILURE);
	}
	// One file cannot be locked by both: the second open would report the
	// first as a running process.
	if (state->child_pidfile != nullptr && state->supervisor_pidfile != nullptr &&
	    name_same_file(state->child_pidfile, state->supervisor_pidfile)) {
		warnx("child and supervisor pidfile are the same file: %s", state->supervisor_pidfile);
		usage(STATUS_FAILURE);
	}
	state->command_argv = argv + optind;
	if (state->title == nullptr)
		state->title = state->command_argv[0];
}
