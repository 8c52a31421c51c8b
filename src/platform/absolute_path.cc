/*
 * Prefixes a relative path with the working directory as text, resolving no dots or symlinks.
 */
#include "platform/absolute_path.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

char *
absolute_path(const char *path)
{
	if (path[0] == '/')
		return strdup(path);
	char *cwd = getcwd(nullptr, 0);
	if (cwd == nullptr)
		return nullptr;
	char *full = nullptr;
	// A failed asprintf leaves full undefined, hence the reset.
	if (asprintf(&full, "%s/%s", cwd, path) < 0)
		full = nullptr;
	std::free(cwd);
	return full;
}
