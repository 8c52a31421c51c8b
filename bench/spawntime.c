/* Times how long an invoker waits for each of several commands.
 *
 *   spawntime ROUNDS PAUSE_MS :: COMMAND [ARG...] [:: COMMAND [ARG...]]...
 *
 * Each round runs every command once, in an order that turns from round to
 * round, with its standard descriptors on /dev/null, and times it from fork
 * to the end of the process it forked; one line "INDEX MICROSECONDS" per
 * run.  It is a subreaper, so whatever a command leaves running in the
 * background becomes its child; after each round it ends those processes,
 * by their ids, and collects them. */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double
now_us(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

static void
pause_ms(long ms)
{
	struct timespec ts = { ms / 1000, (ms % 1000) * 1000000L };
	while (nanosleep(&ts, &ts) == -1 && errno == EINTR)
		;
}

/* Sends sig to every process that is now a child of this one. */
static int
signal_children(int sig)
{
	char path[64];
	snprintf(path, sizeof(path), "/proc/self/task/%d/children", (int)getpid());
	FILE *f = fopen(path, "r");
	int pid, count = 0;
	if (f == NULL)
		return 0;
	while (fscanf(f, "%d", &pid) == 1) {
		kill(pid, sig);
		count++;
	}
	fclose(f);
	return count;
}

/* Ends every process that is now a child of this one. */
static void
end_children(void)
{
	signal_children(SIGTERM);
	for (int tries = 0; tries < 300; tries++) {
		int status;
		while (waitpid(-1, &status, WNOHANG) > 0)
			;
		if (signal_children(0) == 0)
			return;
		pause_ms(10);
	}
	signal_children(SIGKILL);
	while (wait(NULL) > 0)
		;
}

static double
time_once(char **cmd)
{
	int status;
	double t0 = now_us();
	pid_t pid = fork();
	if (pid == -1) {
		perror("spawntime: fork");
		exit(1);
	}
	if (pid == 0) {
		int null = open("/dev/null", O_RDWR);
		dup2(null, 0);
		dup2(null, 1);
		dup2(null, 2);
		if (null > 2)
			close(null);
		execvp(cmd[0], cmd);
		_exit(127);
	}
	while (waitpid(pid, &status, 0) == -1 && errno == EINTR)
		;
	double t1 = now_us();
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
		fprintf(stderr, "spawntime: %s ended with status %#x\n", cmd[0], status);
		exit(1);
	}
	return t1 - t0;
}

int
main(int argc, char **argv)
{
	char **cmds[64];
	int ncmds = 0;

	if (argc < 5 || strcmp(argv[3], "::") != 0) {
		fprintf(stderr, "usage: spawntime ROUNDS PAUSE_MS :: COMMAND [ARG...] [:: ...]\n");
		return 2;
	}
	int rounds = atoi(argv[1]);
	long pause = atol(argv[2]);
	for (int i = 3; i < argc && ncmds < 64; i++)
		if (strcmp(argv[i], "::") == 0) {
			argv[i] = NULL;
			if (i + 1 < argc)
				cmds[ncmds++] = argv + i + 1;
		}

	if (prctl(PR_SET_CHILD_SUBREAPER, 1) == -1) {
		perror("spawntime: prctl");
		return 1;
	}
	for (int r = 0; r < rounds; r++) {
		for (int k = 0; k < ncmds; k++) {
			int i = (r + k) % ncmds;
			printf("%d %.1f\n", i, time_once(cmds[i]));
			pause_ms(pause);
		}
		end_children();
	}
	return 0;
}
