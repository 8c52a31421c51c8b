#include "config/command_line.h"

#include <err.h>
#include <getopt.h>

#include <cstdio>
#include <cstdlib>

#include "config/exit_status.h"
#include "config/syslog_names.h"
#include "platform/mode.h"
#include "platform/strtonum.h"

namespace {

constexpr char SHORT_OPTIONS[] = "+cfHSwp:P:ru:o:M:s:l:t:m:R:T:C:h";

constexpr struct option LONG_OPTIONS[] = {
	{"change-dir", no_argument, nullptr, 'c'},
	{"close-fds", no_argument, nullptr, 'f'},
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
	{"title", required_argument, nullptr, 't'},
	{"user", required_argument, nullptr, 'u'},
	{"syslog-priority", required_argument, nullptr, 's'},
	{"syslog-facility", required_argument, nullptr, 'l'},
	{"syslog-tag", required_argument, nullptr, 'T'},
	{"help", no_argument, nullptr, 'h'},
	{nullptr, 0, nullptr, 0},
};

constexpr char USAGE_TEXT[] =
	"usage: kestul [-cfHrSw] [-p child_pidfile] [-P supervisor_pidfile]\n"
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
	"  --wait               -w         Return once the command runs; 1 if it cannot\n"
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
	"  --help               -h         Show this help\n";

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

void
select_syslog(struct kestul_state *state)
{
	state->syslog_enabled = true;
	state->mode = MODE_SUPERVISING;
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
		case 'w':
			state->wait_for_start = true;
			break;
		case 'o':
			state->output_file = optarg;
			state->mode = MODE_SUPERVISING;
			break;
		case 'M':
			if ((mode_set = setmode(optarg)) == nullptr)
				errx(STATUS_BAD_VALUE, "unrecognized output file mode: %s", optarg);
			state->output_file_mode = getmode(mode_set, 0);
			std::free(mode_set);
			break;
		case 'm':
			state->output_mask = option_number("unrecognized listening mask", 0, 3);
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
			state->restart_count = option_number("invalid restart count", 0, 128);
			break;
		case 'R':
			state->restart_enabled = true;
			state->restart_delay = option_number("invalid restart delay", 1, 31536000);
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
				errx(STATUS_BAD_PRIORITY, "unrecognized syslog priority");
			state->syslog_priority = code;
			select_syslog(state);
			break;
		case 'l':
			if ((code = find_syslog_code(facilitynames, optarg)) == -1)
				errx(STATUS_BAD_FACILITY, "unrecognized syslog facility");
			state->syslog_facility = code;
			select_syslog(state);
			break;
		case 'T':
			state->syslog_tag = optarg;
			select_syslog(state);
			break;
		case 'h':
			usage(STATUS_HELP);
		default:
			usage(STATUS_FAILURE);
		}
	}

	if (optind == argc)
		usage(STATUS_FAILURE);
	state->command_argv = argv + optind;
	if (state->title == nullptr)
		state->title = state->command_argv[0];
}
