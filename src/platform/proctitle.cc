#include "platform/proctitle.h"

#include <errno.h> // program_invocation_name
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The strings the kernel handed us at exec: argv's, then environ's, end to
// end.  /proc/PID/cmdline shows its argv part, and also the rest once the
// last byte of the argv part is no longer a NUL.
char *title_area;
size_t title_area_len;

// Longer titles are cut: the kernel shows no more than a page of a command
// line that runs past its argv part.
constexpr size_t TITLE_MAX = 4096;

// Moves *end past each string of vec that starts exactly there.
void
extend_area(char **vec, char **end)
{
	for (; *vec != nullptr; vec++)
		if (*vec == *end)
			*end += std::strlen(*vec) + 1;
}

} // namespace

char **
setproctitle_init(int argc, char **argv)
{
	if (argc < 1 || argv[0] == nullptr)
		return argv;
	size_t envc = 0;
	size_t bytes = 0;
	for (int i = 0; i < argc; i++)
		bytes += std::strlen(argv[i]) + 1;
	for (; environ != nullptr && environ[envc] != nullptr; envc++)
		bytes += std::strlen(environ[envc]) + 1;

	// One block for both vectors and all strings: nothing to undo if it
	// cannot be had, and nothing in it is ever freed piecemeal (setenv
	// builds its own vector rather than growing one it did not allocate).
	size_t vectors = (argc + 1 + envc + 1) * sizeof(char *);
	char **copy = static_cast<char **>(std::malloc(vectors + bytes));
	if (copy == nullptr)
		return argv;
	char **new_argv = copy;
	char **new_env = copy + argc + 1;
	char *p = reinterpret_cast<char *>(copy) + vectors;
	for (int i = 0; i < argc; i++) {
		size_t len = std::strlen(argv[i]) + 1;
		new_argv[i] = static_cast<char *>(std::memcpy(p, argv[i], len));
		p += len;
	}
	new_argv[argc] = nullptr;
	for (size_t i = 0; i < envc; i++) {
		size_t len = std::strlen(environ[i]) + 1;
		new_env[i] = static_cast<char *>(std::memcpy(p, environ[i], len));
		p += len;
	}
	new_env[envc] = nullptr;

	char *start = argv[0];
	char *end = start + std::strlen(start) + 1;
	extend_area(argv + 1, &end);
	if (environ != nullptr)
		extend_area(environ, &end);

	// glibc points both names into argv[0], the short one past its last
	// slash.
	if (program_invocation_name == argv[0]) {
		program_invocation_short_name = new_argv[0] +
		    (program_invocation_short_name - program_invocation_name);
		program_invocation_name = new_argv[0];
	}
	environ = new_env;

	title_area = start;
	title_area_len = end - start;
	return new_argv;
}

void
setproctitle(const char *fmt, ...)
{
	char text[TITLE_MAX];
	va_list ap;
	va_start(ap, fmt);
	if (vsnprintf(text, sizeof(text), fmt, ap) < 0)
		text[0] = '\0';
	va_end(ap);

	if (title_area_len > 0) {
		int n = snprintf(title_area, title_area_len, "%s: %s",
		                 program_invocation_short_name, text);
		size_t used = n < 0 ? 0 : static_cast<size_t>(n);
		if (used >= title_area_len)
			used = title_area_len - 1;
		// Clear what is left of the old strings, so neither a longer
		// earlier title nor the arguments show behind this one.
		std::memset(title_area + used, '\0', title_area_len - used);
	}

	// The kernel keeps the first 15 bytes and a NUL.
	(void)prctl(PR_SET_NAME, text, 0, 0, 0);
}
