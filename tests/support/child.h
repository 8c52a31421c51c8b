// A forked child that runs a piece of the test in a process of its own:
// for code that changes what a process is (its signal state, umask,
// identity, mount namespace, descriptors, syslog connection) or ends it.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace kt {

class DevLog;

struct ChildOptions {
	const DevLog *devlog = nullptr; // run the body in this private /dev/log
	double timeout = 30;            // a child still running then is killed
};

// What run_in_child brings back.
struct ChildResult {
	pid_t pid = -1;     // the child's process id
	int status = -1;    // raw wait status
	std::string report; // what the body returned
	std::string out;    // what the child wrote to standard output
	std::string err;    // and to standard error
	bool ok() const;    // the child ran the body and exited with 0
};

// Forks; the child enters the private /dev/log of how.devlog when one is
// given, gets standard output and error sent to files, runs body, hands
// back the string it returns and ends with _exit, so nothing of the test
// process (stdio buffers, the test framework) runs twice.  The child keeps
// this process's signal state and identity; change them, or anything else
// of the process, freely in body.  Exit status 125 when the /dev/log could
// not be entered, 124 when the report could not be written.
ChildResult run_in_child(const std::function<std::string()> &body, const ChildOptions &how = {});

} // namespace kt
