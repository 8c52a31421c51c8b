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
//   notify TEXT        send TEXT as one datagram to $NOTIFY_SOCKET ("@"
//                      for an abstract name, as sd_notify(3) reads it)
//   notify-child TEXT  the same from a child process, waited for
//   notify-garbage     send datagrams no notifying service would: a null
//                      byte before READY=1, one after it, READY=1 and
//                      64 KiB more, and a datagram with descriptors passed
//                      along
//   notify-barrier     send BARRIER=1 with a pipe's write end and wait, at
//                      most 20 seconds, for the receiver to close it; write
//                      "barrier ok" or "barrier timeout" to standard output
//   write-fd N TEXT    write TEXT to descriptor N, each "\n" in it (a
//                      backslash and an n) as a newline
//   close-fd N         close descriptor N
//   env NAME FILE      append NAME's value, or "unset", and a newline to FILE
//   kill-self SIG      end by signal SIG (a number), its default action,
//                      with the core size limit raised to the hard limit
//   become-uid UID     drop root for user and group UID, as a daemon does
//   exit N             exit with status N
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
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

// One datagram to $NOTIFY_SOCKET, with fds passed along when nfds > 0.
void notify(const std::string &text, const int *fds = nullptr, int nfds = 0)
{
	const char *name = getenv("NOTIFY_SOCKET");
	if (name == nullptr || *name == '\0')
		return;
	struct sockaddr_un addr;
	memset(&addr, 0, sizeof(addr));
	addr.sun_family = AF_UNIX;
	size_t len = strlen(name);
	if (len >= sizeof(addr.sun_path))
		return;
	memcpy(addr.sun_path, name, len);
	if (name[0] == '@')
		addr.sun_path[0] = '\0';
	socklen_t alen = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + len + (name[0] == '@' ? 0 : 1));
	int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return;
	struct iovec iov = {const_cast<char *>(text.data()), text.size()};
	struct msghdr msg;
	memset(&msg, 0, sizeof(msg));
	msg.msg_name = &addr;
	msg.msg_namelen = alen;
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	union {
		struct cmsghdr align;
		char space[CMSG_SPACE(8 * sizeof(int))];
	} control;
	if (nfds > 0) {
		msg.msg_control = control.space;
		msg.msg_controllen = CMSG_SPACE(static_cast<size_t>(nfds) * sizeof(int));
		struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
		c->cmsg_level = SOL_SOCKET;
		c->cmsg_type = SCM_RIGHTS;
		c->cmsg_len = CMSG_LEN(static_cast<size_t>(nfds) * sizeof(int));
		memcpy(CMSG_DATA(c), fds, static_cast<size_t>(nfds) * sizeof(int));
	}
	if (sendmsg(fd, &msg, 0) < 0)
		fprintf(stderr, "probe: notify: %s\n", strerror(errno));
	close(fd);
}

void notify_garbage()
{
	notify(std::string("\0READY=1", 8));
	notify(std::string("READY=1\0", 8));
	notify("READY=1\n" + std::string(64 * 1024, 'x'));
	int p[2];
	if (pipe2(p, O_CLOEXEC) == 0) {
		notify("", p, 2);
		close(p[0]);
		close(p[1]);
	}
}

void notify_barrier()
{
	int p[2];
	if (pipe2(p, O_CLOEXEC) != 0)
		return;
	notify("BARRIER=1", &p[1], 1);
	close(p[1]);
	struct pollfd pfd = {p[0], 0, 0};
	int n = poll(&pfd, 1, 20000);
	write_all(STDOUT_FILENO, n == 1 && (pfd.revents & POLLHUP) ? "barrier ok\n" : "barrier timeout\n");
	close(p[0]);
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
		} else if (a == "notify") {
			notify(arg());
		} else if (a == "notify-child") {
			std::string text = arg();
			pid_t pid = fork();
			if (pid == 0) {
				notify(text);
				_exit(0);
			}
			if (pid > 0)
				waitpid(pid, nullptr, 0);
		} else if (a == "notify-garbage") {
			notify_garbage();
		} else if (a == "notify-barrier") {
			notify_barrier();
		} else if (a == "write-fd") {
			int fd = atoi(arg().c_str());
			std::string text = arg();
			for (size_t at; (at = text.find("\\n")) != std::string::npos;)
				text.replace(at, 2, "\n");
			if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
				fprintf(stderr, "probe: write-fd %d: %s\n", fd, strerror(errno));
		} else if (a == "close-fd") {
			close(atoi(arg().c_str()));
		} else if (a == "env") {
			std::string name = arg();
			const char *value = getenv(name.c_str());
			append(arg(), std::string(value != nullptr ? value : "unset") + "\n");
		} else if (a == "become-uid") {
			uid_t uid = static_cast<uid_t>(atoi(arg().c_str()));
			if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) {
				fprintf(stderr, "probe: become-uid: %s\n", strerror(errno));
				exit(2);
			}
		} else if (a == "kill-self") {
			int sig = atoi(arg().c_str());
			struct rlimit core;
			if (getrlimit(RLIMIT_CORE, &core) == 0) {
				core.rlim_cur = core.rlim_max;
				setrlimit(RLIMIT_CORE, &core);
			}
			signal(sig, SIG_DFL);
			raise(sig);
		} else if (a == "exit") {
			exit(atoi(arg().c_str()));
		} else {
			usage(a.c_str());
		}
	}
	return 0;
}
