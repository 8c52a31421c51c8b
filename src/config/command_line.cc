#include "config/command_line.h"

#include <err.h>
#include <getopt.h>

#include <cstdio>
#include <cstdlib>

#include "config/syslog_names.h"
#include "platform/mode.h"
#include "platform/strtonum.h"

namespace {

// --version has no letter: getopt_long returns a value no short option has.
constexpr int OPTION_VERSION = 0x100;

constexpr char SHORT_OPTIONS[] = "+cfHSp:P:ru:o:M:s:l:t:m:R:T:C:h";

constexpr struct option LONG_OPTIONS[] = {
	{"change-dir", no_argument, nullptr, 'c'},
	{"close-fds", no_argument, nullptr, 'f'},
	{"sighup", no_argument, nullptr, 'H'},
	{"syslog", no_argument, nullptr, 'S'},
	{"output-file", required_argument, nullptr, 'o'},
	{"output-file-mode", required_argument, nullptr, 'M'},
	{"output-mask", required_argument, nullptr, 'm'},
	{"child-pidfile", required_argument, nullptr, 'p'},
	{"supervisor-pidfile", required_argument, nullptr, 'P'},
	{"restart", no_argument, nullptr, 'r'},
	{"restart-count", required_argument, nullptr, 'C'},
	{"restart-delay", required_argument, nullptr, 'R'},
	{"title", required_argument, nullptr, 't'},
	{"user", required_argument, nullptr, 'u'},
	{"syslog-priority", required_argument, nullptr, 's'},
	{"syslog-facility", required_argument, nullptr, 'l'},
	{"syslog-tag", required_argument, nullptr, 'T'},
	{"help", no_argument, nullptr, 'h'},
	{"version", no_argument, nullptr, OPTION_VERSION},
	{nullptr, 0, nullptr, 0},
};

constexpr char USAGE_TEXT[] =
	"usage: kestul [-cfHrS] [-p child_pidfile] [-P supervisor_pidfile]\n"
	"              [-u user] [-o output_file] [-M output_file_mode] [-t title]\n"
	"              [-l syslog_facility] [-s syslog_priority]\n"
	"              [-T syslog_tag] [-m output_mask] [-R restart_delay_secs]\n"
	"              [-C restart_count]\n"
	"command arguments ...\n";

constexpr char HELP_TEXT[] =
	"  --change-dir         -c         Change the current working directory to root\n"
	"  --close-fds          -f         Set stdin, stdout, stderr to /dev/null\n"
	"  --sighup             -H         Close and re-open output file on SIGHUP\n"
	"  --syslog             -S         Send output to syslog\n"
	"  --output-file        -o <file>  Append output of the child process to file\n"
	"  --output-file-mode   -M <mode>  Output file mode of the child process\n"
	"  --output-mask        -m <mask>  What to send to syslog/file\n"
	"                                  1=stdout, 2=stderr, 3=both\n"
	"  --child-pidfile      -p <file>  Write PID of the child process to file\n"
	"  --supervisor-pidfile -P <file>  Write PID of the supervisor process to file\n"
	"  --restart            -r         Restart child if it terminates (1 sec delay)\n"
	"  --restart-count      -C <N>     Restart child at most N times, then exit\n"
	"  --restart-delay      -R <N>     Restart child if it terminates after N sec\n"
	"  --title              -t <title> Set the title of the supervisor process\n"
	"  --user               -u <user>  Drop privileges, run as given user\n"
	"  --syslog-priority    -s <prio>  Set syslog priority\n"
	"  --syslog-facility    -l <flty>  Set syslog facility\n"
	"  --syslog-tag         -T <tag>   Set syslog tag\n"
	"  --help               -h         Show this help\n"
	"  --version                       Show the version\n";

void
select_syslog(struct kestul_state *state)
{
	state->syslog_enabled = true;
	state->mode = MODE_SUPERVISING;
}

[[noreturn]] void
version()
{
	std::fputs("kestul " KESTUL_VERSION "\n", stdout);
	// A version nobody could read is no success: say so in the status.
	if (std::fflush(stdout) == EOF)
		err(1, "stdout");
	std::exit(0);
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

	while ((ch = getopt_long(argc, argv, SHORT_OPTIONS, LONG_OPTIONS, nullptr)) != -1) {
		switch (ch) {
		case 'c':
			state->nochdir = 0;
			break;
		case 'f':
			state->noclose = 0;
			break;
		case 'H':
			state->reopen_on_sighup = true;
			break;
		case 'S':
			select_syslog(state);
			break;
		case 'o':
			state->output_file = optarg;
			state->mode = MODE_SUPERVISING;
			break;
		case 'M':
			if ((mode_set = setmode(optarg)) == nullptr)
				errx(6, "unrecognized output file mode: %s", optarg);
			state->output_file_mode = getmode(mode_set, 0);
			std::free(mode_set);
			break;
		case 'm':
			state->output_mask = strtonum(optarg, 0, 3, &errstr);
			if (errstr != nullptr)
				errx(6, "unrecognized listening mask: %s", errstr);
			break;
		case 'p':
			state->child_pidfile = optarg;
			state->mode = MODE_SUPERVISING;
			break;
		case 'P':
			state->supervisor_pidfile = optarg;
			state->mode = MODE_SUPERVISING;
			break;
		case 'r':
			state->restart_enabled = true;
			state->mode = MODE_SUPERVISING;
			break;
		case 'C':
			state->restart_count = strtonum(optarg, 0, 128, &errstr);
			if (errstr != nullptr)
				errx(6, "invalid restart count: %s", errstr);
			break;
		case 'R':
			state->restart_enabled = true;
			state->restart_delay = strtonum(optarg, 1, 31536000, &errstr);
			if (errstr != nullptr)
				errx(6, "invalid restart delay: %s", errstr);
			state->mode = MODE_SUPERVISING;
			break;
		case 't':
			state->title = optarg;
			break;
		case 'u':
			state->user = optarg;
			break;
		case 's':
			if ((code = find_syslog_code(prioritynames, optarg)) == -1)
				errx(4, "unrecognized syslog priority");
			state->syslog_priority = code;
			select_syslog(state);
			break;
		case 'l':
			if ((code = find_syslog_code(facilitynames, optarg)) == -1)
				errx(5, "unrecognized syslog facility");
			state->syslog_facility = code;
			select_syslog(state);
			break;
		case 'T':
			state->syslog_tag = optarg;
			select_syslog(state);
			break;
		case 'h':
			usage(0);
		case OPTION_VERSION:
			version();
		default:
			usage(1);
		}
	}

	if (optind == argc)
		usage(1);
	state->command_argv = argv + optind;
	if (state->title == nullptr)
		state->title = state->command_argv[0];
}
