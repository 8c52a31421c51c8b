// probe ACTION...
//
// A command for the supervisor to run.  It carries out its actions in order
// and exits 0 after the last one:
//
//   report FILE        append one line to FILE describing this process:
//                      "run pid=P ppid=P t=SECS fds=0,1,2 sigblk=HEX
//                      sigign=HEX oom=N pidfile=TEXT", where fds lists
//                      /proc/self/fd (without the listing's own descriptor),
//                      t is CLOCK_MONOTONIC, and pidfile is the content of
//                      the file named by $PROBE_PIDFILE (newlines dropped)
//   out TEXT           write TEXT and a newline to standard output
//   err TEXT           write TEXT and a newline to standard error
//   raw TEXT           write TEXT alone to standard output
//   lines N            write N numbered lines "line I ...", of varying
//                      length, to standard output, one write each
//   sleep SECS         sleep (fractions allowed)
//   trap-term FILE     from now on a SIGTERM appends "TERM\n" to FILE and
//                      writes "got TERM\n" to standard output; the process
//                      goes on
//   tick SECS          forever: write "tick N\n" to standard output every
//                      SECS seconds
//   pause              wait for signals forever
//   touch FILE         create FILE
//   wait-file FILE     wait until FILE exists (at most 30 seconds)
//   close-std          close standard output and standard error
//   sleeper SECS FILE  fork a process that keeps the standard descriptors
//                      and sleeps SECS seconds; append its pid to FILE
//   writer BYTES FILE  fork a process that keeps the standard descriptors
//                      and writes lines "behind N\n" to standard output, in
//                      writes of about 4 KiB, until BYTES bytes have gone or
//                      a write fails; append its pid to FILE
//   stray-member SECS FILE
//                      fork a process that moves to a group of its own
//                      and from there forks a member of this process's
//                      group that sleeps SECS seconds; the first collects
//                      the member and then waits for signals forever;
//                      append the member's pid, then the first's, to FILE
//   try-oom N FILE     try to set /proc/self/oom_score_adj to N; append
//                      "oom N ok" or "oom N ERRNO-NAME" to FILE
//   exit N             exit with status N
//   die SIG            end by the signal number SIG at its default action,
//                      with the core size limit raised to the hard limit
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

namespace {

int term_fd = -1;

double now()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void write_all(int fd, const std::string &s)
{
	const char *p = s.data();
	size_t left = s.size();
	while (left > 0) {
		ssize_t n = write(fd, p, left);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			return;
		}
		p += n;
		left -= static_cast<size_t>(n);
	}
}

void append(const std::string &path, const std::string &line)
{
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
	if (fd < 0)
		return;
	write_all(fd, line);
	close(fd);
}

std::string read_text(const char *path)
{
	std::string s;
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return s;
	char buf[4096];
	ssize_t n;
	while ((n = read(fd, buf, sizeof(buf))) > 0)
		s.append(buf, static_cast<size_t>(n));
	close(fd);
	return s;
}

std::string status_field(const std::string &status, const char *name)
{
	std::string key = std::string("\n") + name + ":\t";
	auto at = status.find(key);
	if (at == std::string::npos)
		return "?";
	at += key.size();
	return status.substr(at, status.find('\n', at) - at);
}

// Listed before anything else is opened, so only what the process was
// given shows up.
std::string fd_list()
{
	DIR *d = opendir("/proc/self/fd");
	if (d == nullptr)
		return "?";
	int own = dirfd(d);
	std::string list;
	struct dirent *e;
	while ((e = readdir(d)) != nullptr) {
		if (e->d_name[0] == '.' || atoi(e->d_name) == own)
			continue;
		if (!list.empty())
			list += ',';
		list += e->d_name;
	}
	closedir(d);
	return list;
}

void report(const std::string &path)
{
	std::string fds = fd_list();
	std::string status = read_text("/proc/self/status");
	std::string oom = read_text("/proc/self/oom_score_adj");
	while (!oom.empty() && oom.back() == '\n')
		oom.pop_back();
	std::string pidfile;
	if (const char *p = getenv("PROBE_PIDFILE"))
		for (char c : read_text(p))
			if (c != '\n')
				pidfile += c;
	char head[128];
	snprintf(head, sizeof(head), "run pid=%d ppid=%d t=%.3f", getpid(), getppid(), now());
	append(path, std::string(head) + " fds=" + fds + " sigblk=" + status_field(status, "SigBlk") +
	    " sigign=" + status_field(status, "SigIgn") + " oom=" + oom + " pidfile=" + pidfile + "\n");
}

void on_term(int)
{
	int saved = errno;
	if (term_fd >= 0)
		(void)!write(term_fd, "TERM\n", 5);
	(void)!write(STDOUT_FILENO, "got TERM\n", 9);
	errno = saved;
}

void sleep_for(double secs)
{
	double end = now() + secs;
	for (double left; (left = end - now()) > 0;) {
		struct timespec ts;
		ts.tv_sec = static_cast<time_t>(left);
		ts.tv_nsec = static_cast<long>((left - static_cast<double>(ts.tv_sec)) * 1e9);
		nanosleep(&ts, nullptr);
	}
}

[[noreturn]] void usage(const char *what)
{
	fprintf(stderr, "probe: bad action %s\n", what);
	exit(2);
}

} // namespace

int main(int argc, char **argv)
{
	for (int i = 1; i < argc; i++) {
		std::string a = argv[i];
		auto arg = [&]() -> std::string {
			if (i + 1 >= argc)
				usage(a.c_str());
			return argv[++i];
		};
		if (a == "report") {
			report(arg());
		} else if (a == "out") {
			write_all(STDOUT_FILENO, arg() + "\n");
		} else if (a == "err") {
			write_all(STDERR_FILENO, arg() + "\n");
		} else if (a == "raw") {
			write_all(STDOUT_FILENO, arg());
		} else if (a == "lines") {
			int n = atoi(arg().c_str());
			for (int k = 0; k < n; k++)
				write_all(STDOUT_FILENO, "line " + std::to_string(k) + " " +
				    std::string(static_cast<size_t>(k % 97), 'x') + "\n");
		} else if (a == "sleep") {
			sleep_for(atof(arg().c_str()));
		} else if (a == "trap-term") {
			term_fd = open(arg().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
			struct sigaction sa;
			memset(&sa, 0, sizeof(sa));
			sa.sa_handler = on_term;
			sigaction(SIGTERM, &sa, nullptr);
		} else if (a == "tick") {
			double every = atof(arg().c_str());
			for (int k = 0;; k++) {
				write_all(STDOUT_FILENO, "tick " + std::to_string(k) + "\n");
				sleep_for(every);
			}
		} else if (a == "pause") {
			for (;;)
				pause();
		} else if (a == "touch") {
			append(arg(), "");
		} else if (a == "wait-file") {
			std::string path = arg();
			struct stat st;
			for (double end = now() + 30; stat(path.c_str(), &st) != 0 && now() < end;)
				sleep_for(0.005);
		} else if (a == "close-std") {
			close(STDOUT_FILENO);
			close(STDERR_FILENO);
		} else if (a == "sleeper") {
			double secs = atof(arg().c_str());
			std::string file = arg();
			pid_t pid = fork();
			if (pid == 0) {
				sleep_for(secs);
				_exit(0);
			}
			if (pid > 0)
				append(file, std::to_string(pid) + "\n");
		} else if (a == "writer") {
			unsigned long long bytes = strtoull(arg().c_str(), nullptr, 10);
			std::string file = arg();
			pid_t pid = fork();
			if (pid == 0) {
				std::string block;
				for (unsigned long long n = 0, done = 0; done < bytes; done += block.size()) {
					block.clear();
					while (block.size() < 4000)
						block += "behind " + std::to_string(n++) + "\n";
					if (block.size() > bytes - done)
						block.resize(bytes - done);
					if (write(1, block.data(), block.size()) != static_cast<ssize_t>(block.size()))
						_exit(1);
				}
				_exit(0);
			}
			if (pid > 0)
				append(file, std::to_string(pid) + "\n");
		} else if (a == "stray-member") {
			double secs = atof(arg().c_str());
			std::string file = arg();
			pid_t group = getpgrp();
			int joined[2];
			if (pipe(joined) == -1)
				usage(a.c_str());
			pid_t outside = fork();
			if (outside == 0) {
				close(joined[0]);
				setpgid(0, 0);
				pid_t member = fork();
				if (member == 0) {
					close(joined[1]);
					setpgid(0, group);
					sleep_for(secs);
					_exit(0);
				}
				// Both sides move it, so that it is a member by the
				// time this process says so.
				if (member > 0 && setpgid(member, group) == 0)
					append(file, std::to_string(member) + "\n" + std::to_string(getpid()) + "\n");
				close(joined[1]);
				if (member > 0)
					waitpid(member, nullptr, 0);
				for (;;)
					pause();
			}
			close(joined[1]);
			char c;
			while (read(joined[0], &c, 1) == -1 && errno == EINTR)
				;
			close(joined[0]);
		} else if (a == "try-oom") {
			std::string value = arg();
			std::string file = arg();
			int fd = open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
			std::string result = "ok";
			if (fd < 0 || write(fd, value.data(), value.size()) != static_cast<ssize_t>(value.size()))
				result = strerrorname_np(errno);
			if (fd >= 0)
				close(fd);
			append(file, "oom " + value + " " + result + "\n");
		} else if (a == "exit") {
			exit(atoi(arg().c_str()));
		} else if (a == "die") {
			int sig = atoi(arg().c_str());
			struct rlimit core;
			if (getrlimit(RLIMIT_CORE, &core) == 0) {
				core.rlim_cur = core.rlim_max;
				setrlimit(RLIMIT_CORE, &core);
			}
			signal(sig, SIG_DFL);
			sigset_t set;
			sigemptyset(&set);
			sigaddset(&set, sig);
			sigprocmask(SIG_UNBLOCK, &set, nullptr);
			raise(sig);
			_exit(99);
		} else {
			usage(a.c_str());
		}
	}
	return 0;
}
