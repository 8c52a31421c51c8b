// parse_only [ARG...]
//
// Parses ARG... as kestul's own command line, with kestul's own code, and
// goes no further: no file is opened, nothing is started.  A command line
// that kestul rejects (or -h) ends this program exactly as it ends kestul,
// with the same status and message.  One that it accepts exits with status
// 100 after writing to standard output, each field followed by a zero byte:
//   the mode, as a number
//   whether restarting is on, 0 or 1
//   the output file, the child pidfile, the supervisor pidfile: each "-"
//   when not given, else "=" and the name
//   whether the invoker waits for the start (-w), 0 or 1
// so that a test can tell which files the real run is about to create.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/command_line.h"
#include "config/state.h"

namespace {

constexpr int ACCEPTED = 100;

void field(const std::string &text)
{
	std::fwrite(text.c_str(), 1, text.size() + 1, stdout);
}

void name(const char *path)
{
	field(path == nullptr ? "-" : std::string("=") + path);
}

} // namespace

int main(int argc, char **argv)
{
	struct kestul_state state;

	kestul_state_init(&state);
	parse_command_line(&state, argc, argv);
	field(std::to_string(state.mode));
	field(state.restart_enabled ? "1" : "0");
	name(state.output_file);
	name(state.child_pidfile);
	name(state.supervisor_pidfile);
	field(state.wait_for_start ? "1" : "0");
	return std::fflush(stdout) == 0 ? ACCEPTED : 2;
}
