// kestul: start a command detached from the terminal, optionally supervised.
#include <signal.h>

#include "config/command_line.h"
#include "config/state.h"
#include "lifecycle/run_command.h"
#include "lifecycle/start_report.h"
#include "lifecycle/startup.h"
#include "platform/proctitle.h"
#include "supervise/status_file.h"
#include "supervise/supervise.h"

int
main(int argc, char **argv)
{
	struct kestul_state state;

	fill_standard_descriptors();
	argv = setproctitle_init(argc, argv);
	kestul_state_init(&state);
	// Ignored from the very start: the supervisor learns of them through
	// its event queue, and the command gets the defaults back.
	signal(SIGHUP, SIG_IGN);
	signal(SIGTERM, SIG_IGN);
	parse_command_line(&state, argc, argv);
	close_inherited(&state);
	// -w's report first: a start that fails from here on is told, and
	// undoes what it made.
	start_report_open(&state);
	open_output_file(&state);
	open_syslog(&state);
	open_pidfiles(&state);
	// After the pidfiles: a second start of the same service is told
	// that it runs, and leaves the first one's status file alone.
	open_status_file(&state);
	detach(&state);
	if (state.mode == MODE_EXEC_ONLY)
		run_command(&state);
	supervise(&state);
}
