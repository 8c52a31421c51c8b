// How a start ends: a forked process that cannot start the command, and -w,
// the invoker that waits until the command has been executed.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/state.h"
#include "lifecycle/run_command.h"
#include "supervise/child_output.h"
#include "support/e2e.h"
#include "support/reaper.h"
#include "support/supervision.h"

namespace {

using kt::Supervision;

// A forked process that fails leaves through _exit: what its parent had
// in a stdio buffer at the fork is the parent's to write, not written a
// second time by the child's exit.
TEST(FailAfterFork, InheritedStdioBuffersAreNotFlushed)
{
	struct Case {
		const char *name;
		std::function<void(kestul_state *)> fail;
		const char *message; // after "PROGRAM: "
	};
	static char missing[] = "/no/such/command";
	static char *argv[] = {missing, nullptr};
	const Case cases[] = {
		{"exec fails",
		 [](kestul_state *s) {
			 s->command_argv = argv;
			 run_command(s);
		 },
		 "/no/such/command: No such file or directory\n"},
		{"dup2 fails",
		 [](kestul_state *s) {
			 s->pipe_wr = 1000;
			 attach_child_output(s);
		 },
		 "dup2: Bad file descriptor\n"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		kt::TempDir dir;
		std::string out = dir / "out", err = dir / "err";
		std::fflush(nullptr);
		auto r = kt::in_child([&]() -> std::string {
			kt::reset_signal_state();
			int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
			int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
			if (o == -1 || e == -1 || dup2(o, 1) == -1 || dup2(e, 2) == -1)
				return "cannot redirect";
			// A file: fully buffered, so this stays in the buffer.
			std::fputs("the parent's pending output\n", stdout);
			kestul_state state;
			kestul_state_init(&state);
			c.fail(&state);
			return "returned";
		});
		EXPECT_EQ(r.text, "");
		EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 1) << kt::describe_status(r.status);
		EXPECT_EQ(kt::read_file(out), "");
		std::string said = kt::read_file(err);
		EXPECT_EQ(said.substr(said.find(": ") + 2), c.message) << said;
	}
}

} // namespace
