// Thousands of random and mutated command lines against the built kestul.
// Every run must end with one of the documented statuses (0 to 7), never by
// a signal, in the invoker as in whatever it detached; a command line that
// is rejected must leave no file behind, and an accepted one no pidfile
// once its supervisor has ended.
//
// The runs happen in worker processes, each in a private mount namespace
// with a /dev/log of the test's own (so -S and its friends log nowhere
// real) and fake users (so -u looks up nobody real).  Each worker is the
// child subreaper of what it starts.  The command is `true`, found along a
// PATH that holds nothing else, and every file name the generator makes is
// relative and stays inside the run's directory.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/devlog.h"
#include "support/e2e.h"
#include "support/fake_users.h"
#include "support/reaper.h"
#include "support/sanitizer.h"

namespace {

using Clock = std::chrono::steady_clock;
using Argv = std::vector<std::string>;

constexpr std::uint64_t SEED = 20260101;
constexpr int RUNS = 4000;
// The runs past ENOUGH_RUNS stop here, so the test stays inside its time
// on a loaded machine; the first ENOUGH_RUNS are made however long they
// take, so that load makes the test slower, never weaker.
constexpr double BUDGET_SECONDS = 40;
constexpr int ENOUGH_RUNS = 500;

const kt::FakeUsers FUZZ_USERS = {
	"root:x:0:0:root:/root:/bin/sh\n"
	"ktfuzz:x:64150:64150::/home/ktfuzz:\n",
	"root:x:0:\nktfuzz:x:64150:\n",
};

// ---------------------------------------------------------------------------
// The alphabet

const Argv FLAGS = {"-c", "-f", "-H", "-S", "-r", "--change-dir", "--close-fds", "--sighup",
                    "--syslog", "--restart", "--change", "--close", "--sig", "--rest", "--res",
                    "--syslog=1", "--restart=", "-cfH", "-rS", "-fr", "-Hc", "-cfHrS", "-Sr",
                    "-g", "--process-group", "--proc", "-gr",
                    "-d", "--timestamps", "-dr",
                    "-w", "--wait", "-wr",
                    "-E", "--log-events", "-Er"};
const Argv HELP = {"-h", "--help", "--he", "-rh", "--help=x"};

const Argv FILES = {"o.log", "out", "a.pid", "b.pid", "c.pid", "sub/x.pid", "sub/o.log", ".", "",
                    "-", "o.log ", " a.pid", "--", "-r"};
const Argv MODES = {"0", "600", "0600", "644", "0644", "0777", "7777", "07777", "17777", "8",
                    "0o644", "u+rw", "u=rw,g=r", "a=r", "go=", "u+x,g-w", "+w", "-w", "=", "u=",
                    "ugo+rwxst", "o=u", "g=o", "u+X", "a-rwx", "+t", "u+s", "rw", "u+", "u+rw,",
                    ",", "u=rw;g=r", "a+rwx,a-x", "u=rwx,go=rx", "0000", "-0", "+0", " 644"};
const Argv MASKS = {"-1", "0", "1", "2", "3", "4", "00", "03", "+3", " 3", "3 ", "3x", "", "0x3",
                    "99999999999999999999"};
const Argv COUNTS = {"-1", "0", "1", "2", "127", "128", "129", "0128", "+128", "1e2", "", "x",
                     "-0", "18446744073709551616"};
const Argv DELAYS = {"-1", "0", "1", "2", "31535999", "31536000", "31536001", "+1", "01", " 1", "",
                     "1.5", "9223372036854775808", "0x10"};
const Argv KILL_TIMEOUTS = {"-1", "0", "1", "86400", "86401", "+1", " 1", "", "2s", "0x10"};
const Argv EXITS = {"0", "3", "0,3", "255", "256", "-1", "0,", ",0", "0,,3", "", "0 3", "1,2,3,4,5",
                    "+1", "01", "0x1"};
const Argv TITLES = {"title", "", "a b", std::string(300, 't'), std::string(5000, 'T'), "%s%n%d",
                     "[x]", "\t"};
const Argv USERS = {"root", "ktfuzz", "nosuchuser", "", "0", "ROOT", "ktfuzz ", "64150"};
const Argv PRIORITIES = {"alert", "crit", "debug", "emerg", "err", "error", "info", "none",
                         "notice", "panic", "warn", "warning", "ERR", "Err", "warn ", "", "5",
                         "emergency", "in", "none "};
const Argv FACILITIES = {"auth", "authpriv", "console", "cron", "daemon", "ftp", "kern", "lpr",
                         "mail", "mark", "news", "ntp", "security", "syslog", "user", "uucp",
                         "local0", "local1", "local2", "local3", "local4", "local5", "local6",
                         "local7", "LOCAL0", "local8", "", "24", "Daemon", "kern "};
const Argv TAGS = {"kestul", "tag", "", std::string(300, 'g'), "%s", "a:b", "t a g"};

struct ArgOption {
	char letter;
	const char *long_name;
	const Argv *values;
};

const ArgOption ARG_OPTIONS[] = {
	{'o', "output-file", &FILES},        {'M', "output-file-mode", &MODES},
	{'m', "output-mask", &MASKS},        {'p', "child-pidfile", &FILES},
	{'P', "supervisor-pidfile", &FILES}, {'C', "restart-count", &COUNTS},
	{'R', "restart-delay", &DELAYS},     {'t', "title", &TITLES},
	{'u', "user", &USERS},               {'s', "syslog-priority", &PRIORITIES},
	{'l', "syslog-facility", &FACILITIES}, {'T', "syslog-tag", &TAGS},
	{'k', "kill-after", &KILL_TIMEOUTS},
	{'B', "restart-backoff", &DELAYS},
	{'x', "success-exit", &EXITS},
};

class Generator {
public:
	explicit Generator(std::uint64_t seed) : rng_(seed) {}

	// kestul's arguments, without the program name.
	Argv command_line()
	{
		Argv argv;
		int options = pick(7);
		for (int i = 0; i < options; i++)
			add_option(&argv);
		if (pick(100) < 88) {
			if (pick(3) == 0)
				argv.push_back("--");
			argv.push_back("true");
			for (int extra = pick(3); extra > 0; extra--)
				argv.push_back(pick(2) ? junk() : FLAGS[pick(FLAGS.size())]);
		}
		if (pick(100) < 35)
			for (int m = 1 + pick(3); m > 0; m--)
				mutate(&argv);
		// Nothing printed: the detached process gets /dev/null.
		argv.insert(argv.begin(), "-f");
		for (auto &a : argv)
			a = contained(a);
		return argv;
	}

private:
	std::size_t pick(std::size_t n) { return n == 0 ? 0 : rng_() % n; }
	const std::string &one_of(const Argv &values) { return values[pick(values.size())]; }

	void add_option(Argv *argv)
	{
		int kind = static_cast<int>(pick(100));
		if (kind < 2) {
			argv->push_back(one_of(HELP));
			return;
		}
		if (kind < 25) {
			argv->push_back(one_of(FLAGS));
			return;
		}
		if (kind < 30) {
			argv->push_back(junk_option());
			return;
		}
		if (kind < 32) {
			// Not an option: from here on it is all the command's.
			argv->push_back(junk());
			return;
		}
		const ArgOption &o = ARG_OPTIONS[pick(std::size(ARG_OPTIONS))];
		std::string value = pick(10) == 0 ? junk() : one_of(*o.values);
		std::string long_name = o.long_name;
		switch (pick(6)) {
		case 0:
		case 1:
			argv->insert(argv->end(), {std::string("-") + o.letter, value});
			break;
		case 2:
			// Attached; an empty value takes the next argument instead.
			argv->push_back(std::string("-") + o.letter + value);
			break;
		case 3:
			argv->insert(argv->end(), {"--" + long_name, value});
			break;
		case 4:
			argv->push_back("--" + long_name + "=" + value);
			break;
		default:
			// Abbreviated: unique, ambiguous, or the whole name.
			argv->insert(argv->end(), {"--" + long_name.substr(0, 3 + pick(long_name.size() - 2)), value});
			break;
		}
	}

	// Something that looks like an option, or nearly.
	std::string junk_option()
	{
		static const std::string OPTION_CHARS = "cfHSprRuoMsltmTCh?xz:-=";
		if (pick(3) == 0)
			return one_of({"-", "--", "---", "-x", "--x", "-?", "--=", "-=", "--output", "--syslog-"});
		std::string s = "-";
		for (int n = 1 + pick(4); n > 0; n--)
			s += OPTION_CHARS[pick(OPTION_CHARS.size())];
		return s;
	}

	std::string junk()
	{
		if (pick(2) == 0)
			return junk_option();
		std::string s;
		for (int n = 1 + pick(12); n > 0; n--)
			s += static_cast<char>(1 + pick(255));
		return s;
	}

	void mutate(Argv *argv)
	{
		std::size_t n = argv->size();
		switch (pick(7)) {
		case 0:
			if (n > 0)
				argv->erase(argv->begin() + static_cast<long>(pick(n)));
			break;
		case 1:
			if (n > 0)
				argv->insert(argv->begin() + static_cast<long>(pick(n)), (*argv)[pick(n)]);
			break;
		case 2:
			if (n > 1)
				std::swap((*argv)[pick(n)], (*argv)[pick(n)]);
			break;
		case 3:
			argv->insert(argv->begin() + static_cast<long>(pick(n + 1)), junk());
			break;
		case 4:
			if (n > 0) {
				std::string &a = (*argv)[pick(n)];
				a = a.substr(0, pick(a.size() + 1));
			}
			break;
		case 5:
			if (n > 0) {
				std::string &a = (*argv)[pick(n)];
				if (!a.empty())
					a[pick(a.size())] = static_cast<char>(1 + pick(255));
			}
			break;
		default: {
			// A value of some other option, at a boundary or not.
			const ArgOption &o = ARG_OPTIONS[pick(std::size(ARG_OPTIONS))];
			if (n > 0)
				(*argv)[pick(n)] = one_of(*o.values);
			break;
		}
		}
	}

	// Keeps every path the run may open inside its directory: no "..",
	// and no slash but the one in "sub/", a directory that never exists.
	static std::string contained(std::string a)
	{
		for (std::size_t at; (at = a.find("..")) != std::string::npos;)
			a[at + 1] = '_';
		for (std::size_t i = 0; i < a.size(); i++)
			if (a[i] == '/' && (i < 3 || a.compare(i - 3, 3, "sub") != 0))
				a[i] = '_';
		return a;
	}

	std::mt19937_64 rng_;
};

// ---------------------------------------------------------------------------
// One run

// What kestul's own parser makes of a command line (see parse_only).
struct Parsed {
	int status = -1; // the status the parse ends with, or ACCEPTED
	bool supervising = false;
	bool restart = false;
	bool wait = false; // -w: a start that fails is the invoker's status 1
	std::string output, child_pidfile, supervisor_pidfile; // "" when not given
};

constexpr int ACCEPTED = 100;

std::string render(const Argv &argv)
{
	std::string s;
	for (const auto &a : argv) {
		s += s.empty() ? "'" : " '";
		for (unsigned char c : a) {
			if (c >= 0x20 && c < 0x7f && c != '\'' && c != '\\') {
				s += static_cast<char>(c);
			} else {
				char buf[8];
				std::snprintf(buf, sizeof(buf), "\\x%02x", c);
				s += buf;
			}
		}
		s += "'";
	}
	return s;
}

// Tallies of one worker, sent back as text: "invoker N COUNT",
// "detached DESCRIPTION COUNT", "runs N", "accepted N", and "fail TEXT"
// lines (newlines in TEXT escaped).
struct Tally {
	int runs = 0;
	int accepted = 0;
	std::map<int, int> invoker;
	std::map<std::string, int> detached;
	std::vector<std::string> failures;

	std::string serialize() const
	{
		std::ostringstream out;
		out << "runs " << runs << "\naccepted " << accepted << "\n";
		for (auto [status, n] : invoker)
			out << "invoker " << status << " " << n << "\n";
		for (const auto &[what, n] : detached)
			out << "detached " << n << " " << what << "\n";
		for (std::string f : failures) {
			std::replace(f.begin(), f.end(), '\n', '|');
			out << "fail " << f << "\n";
		}
		return out.str();
	}

	void merge(const std::string &text)
	{
		std::istringstream in(text);
		std::string line;
		while (std::getline(in, line)) {
			std::istringstream words(line);
			std::string key;
			words >> key;
			if (key == "runs" || key == "accepted") {
				int n;
				words >> n;
				(key == "runs" ? runs : accepted) += n;
			} else if (key == "invoker") {
				int status, n;
				words >> status >> n;
				invoker[status] += n;
			} else if (key == "detached") {
				int n;
				words >> n;
				std::string what;
				std::getline(words >> std::ws, what);
				detached[what] += n;
			} else if (key == "fail") {
				failures.push_back(line.substr(5));
			}
		}
	}
};

class Worker {
public:
	Worker(const std::string &base, std::uint64_t seed) : base_(base), generator_(seed)
	{
		bin_ = base_ + "/bin";
		run_dir_ = base_ + "/run";
		if (mkdir(bin_.c_str(), 0755) != 0 || symlink("/bin/true", (bin_ + "/true").c_str()) != 0)
			ADD_FAILURE() << "cannot set up " << bin_ << ": " << std::strerror(errno);
	}

	std::string run(int runs, int at_least, Clock::time_point deadline)
	{
		for (int i = 0; i < runs && (i < at_least || Clock::now() < deadline); i++)
			one(generator_.command_line());
		return tally_.serialize();
	}

private:
	Parsed parse(const Argv &args)
	{
		Parsed p;
		Argv argv = {kt::test_program("parse_only")};
		argv.insert(argv.end(), args.begin(), args.end());
		std::string out = base_ + "/parsed";
		unlink(out.c_str());
		kt::SpawnOptions opts;
		opts.stdout_path = out;
		auto status = reaper_.status_of(reaper_.spawn(argv, opts), 10);
		if (!status || !WIFEXITED(*status))
			return p;
		p.status = WEXITSTATUS(*status);
		if (p.status != ACCEPTED)
			return p;
		std::vector<std::string> fields;
		std::istringstream in(kt::read_file(out));
		for (std::string f; std::getline(in, f, '\0');)
			fields.push_back(f);
		if (fields.size() != 6) {
			p.status = -1;
			return p;
		}
		p.supervising = fields[0] != "0";
		p.restart = fields[1] == "1";
		std::string *names[] = {&p.output, &p.child_pidfile, &p.supervisor_pidfile};
		for (int i = 0; i < 3; i++)
			*names[i] = fields[2 + i] == "-" ? "" : fields[2 + i].substr(1);
		p.wait = fields[5] == "1";
		return p;
	}

	std::set<std::string> files_left() const
	{
		std::set<std::string> names;
		for (const auto &e : std::filesystem::directory_iterator(run_dir_))
			names.insert(e.path().filename().string());
		return names;
	}

	void fail(const Argv &args, const std::string &what)
	{
		tally_.failures.push_back(what + " for " + render(args));
		std::printf("  %s\n", what.c_str());
		std::fflush(stdout);
	}

	// Files that may remain: none, or the output file where the run got
	// as far as creating it.
	void check_files(const Argv &args, const Parsed &p, bool output_allowed)
	{
		std::set<std::string> left = files_left();
		if (output_allowed && !p.output.empty())
			left.erase(p.output);
		if (!left.empty()) {
			std::string names;
			for (const auto &n : left)
				names += " '" + n + "'";
			fail(args, "files left behind:" + names);
		}
	}

	// The detached process of an accepted line: the supervisor, or the
	// command itself without one.  It is asked to stop when it would
	// restart for ever; then it, and anything it left, must end by
	// themselves.  The statuses are those collected after the first seen.
	void finish_detached(const Argv &args, const Parsed &p, pid_t invoker, std::size_t seen)
	{
		const std::string role = p.supervising ? "supervisor" : "command";
		reaper_.collect();
		// Right after the invoker's end, daemon's child is the only
		// process handed to us, running or already ended.
		pid_t detached = 0;
		for (std::size_t i = seen; i < reaper_.collected().size() && detached == 0; i++)
			if (reaper_.collected()[i].first != invoker)
				detached = reaper_.collected()[i].first;
		std::vector<pid_t> running = reaper_.children();
		if (detached == 0 && running.size() == 1)
			detached = running[0];
		if (detached == 0) {
			fail(args, "no detached process");
			return;
		}
		auto start = Clock::now();
		while (!reaper_.children().empty()) {
			if (Clock::now() - start > std::chrono::seconds(10)) {
				fail(args, "detached processes still running after 10 s");
				reaper_.kill_all();
				break;
			}
			// Again and again: a SIGTERM that comes before the supervisor
			// listens for it is ignored.
			if (p.restart)
				kill(detached, SIGTERM);
			std::this_thread::sleep_for(std::chrono::milliseconds(p.restart ? 10 : 1));
			reaper_.collect();
		}
		const auto &all = reaper_.collected();
		for (std::size_t i = seen; i < all.size(); i++) {
			auto [pid, status] = all[i];
			std::string what = kt::describe_status(status);
			if (pid == invoker)
				continue;
			if (pid != detached) {
				// An instrumented build's leak check at exit works
				// through a helper process of its own; killed with the
				// process it checks (a child ending on the SIGTERM
				// forwarded to it), the helper is orphaned and ends here.
				tally_.detached["orphan " + what]++;
				if (!kt::UNDER_ASAN)
					fail(args, "an orphan of the " + role + " ended with " + what);
				continue;
			}
			tally_.detached[role + " " + what]++;
			bool expected = WIFEXITED(status) &&
			                (p.supervising ? WEXITSTATUS(status) == 1 : WEXITSTATUS(status) <= 1);
			if (!expected)
				fail(args, role + " ended with " + what);
		}
	}

	void one(const Argv &args)
	{
		tally_.runs++;
		// The worker's log: a worker that overruns shows the line it is at.
		std::printf("%s\n", render(args).c_str());
		std::fflush(stdout);
		Parsed p = parse(args);
		if (p.status == -1) {
			fail(args, "parse_only failed");
			return;
		}
		std::filesystem::create_directory(run_dir_);
		Argv argv = {kt::kestul_binary()};
		argv.insert(argv.end(), args.begin(), args.end());
		kt::SpawnOptions opts;
		opts.cwd = run_dir_;
		opts.env = {"PATH=" + bin_};
		std::size_t seen = reaper_.collected().size();
		pid_t invoker = reaper_.spawn(argv, opts);
		auto status = reaper_.status_of(invoker, 10);
		if (!status) {
			fail(args, "invoker still running after 10 s");
			reaper_.kill_all();
		} else if (!WIFEXITED(*status) || WEXITSTATUS(*status) > 7) {
			fail(args, "invoker ended with " + kt::describe_status(*status));
		} else {
			int code = WEXITSTATUS(*status);
			tally_.invoker[code]++;
			if (p.status != ACCEPTED) {
				// Rejected by the parser, or -h: the same status, nothing
				// detached, and no file at all.
				if (code != p.status)
					fail(args, "status " + std::to_string(code) + " where the parser gives " +
					     std::to_string(p.status));
				reaper_.collect();
				if (!reaper_.children().empty())
					fail(args, "a rejected command line left a process running");
				check_files(args, p, false);
			} else if (code == 0) {
				tally_.accepted++;
				finish_detached(args, p, invoker, seen);
				check_files(args, p, true);
			} else if (code == 1 && p.wait) {
				// A start reported as failed (an unknown user, say):
				// nothing left running, no pidfile.  The invoker learns
				// of the failure as the failing process's descriptors
				// close in its exit, a moment before it can be collected.
				bool ended = kt::wait_until([&] {
					reaper_.collect();
					return reaper_.children().empty();
				}, 2);
				if (!ended)
					fail(args, "a start reported as failed left a process running");
				check_files(args, p, true);
			} else if (code == 2 || code == 3 || code == 7) {
				// A pidfile (2, 3) or the output file (7) could not be
				// opened: the output file may have been created before.
				reaper_.collect();
				if (!reaper_.children().empty())
					fail(args, "a failed start left a process running");
				check_files(args, p, code != 7);
			} else {
				fail(args, "status " + std::to_string(code) + " for an accepted command line");
			}
		}
		reaper_.kill_all();
		std::error_code ec;
		std::filesystem::remove_all(run_dir_, ec);
	}

	std::string base_, bin_, run_dir_;
	Generator generator_;
	kt::Reaper reaper_;
	Tally tally_;
};

// Forks a worker that makes `runs` runs, or as many as there is time for
// but at_least, and leaves its tally in dir/report.  The worker is forked before the
// DevLog's reader thread exists and reads the socket's path from *go once it
// does: a process forked while another thread holds an allocator lock (the
// reader's, taking a datagram) can hang on it at its next allocation.
pid_t
start_worker(const std::string &dir, int index, int runs, int at_least, Clock::time_point deadline, int *go)
{
	int fds[2];
	if (pipe2(fds, O_CLOEXEC) == -1)
		return -1;
	std::fflush(nullptr);
	pid_t pid = fork();
	if (pid != 0) {
		close(fds[0]);
		*go = fds[1];
		return pid;
	}
	close(fds[1]);
	int log = open((dir + "/log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
	if (log < 0 || dup2(log, STDOUT_FILENO) < 0 || dup2(log, STDERR_FILENO) < 0)
		_exit(125);
	// Up to the newline: the workers forked after this one hold copies of
	// the write end, so its end does not come in time.
	std::string devlog_path;
	char c;
	while (read(fds[0], &c, 1) == 1 && c != '\n')
		devlog_path += c;
	close(fds[0]);
	std::string report;
	std::string why = devlog_path.empty() ? std::string("no socket path")
	                                      : kt::enter_private_devlog(devlog_path);
	if (!why.empty()) {
		report = "fail private /dev/log: " + why + "\n";
	} else if (!kt::bind_fake_users(FUZZ_USERS, dir)) {
		report = std::string("fail fake users: ") + std::strerror(errno) + "\n";
	} else {
		Worker worker(dir, SEED + static_cast<std::uint64_t>(index));
		report = worker.run(runs, at_least, deadline);
	}
	kt::write_file(dir + "/report", report);
	std::fflush(nullptr);
	_exit(0);
}

TEST(CommandLineFuzz, EveryRunEndsWithADocumentedStatusAndRejectedLinesLeaveNoFile)
{
	std::string why = kt::devlog_unavailable();
	if (!why.empty())
		GTEST_SKIP() << "needs a private /dev/log and fake users (root): " << why;
	kt::TempDir base;
	// The command runs as ktfuzz at times and must reach bin/true.
	ASSERT_EQ(chmod(base.path().c_str(), 0755), 0);
	// Whatever a worker leaves, were it killed, comes here and is killed.
	kt::Reaper reaper;

	unsigned cpus = std::max(2u, std::thread::hardware_concurrency());
	int workers = static_cast<int>(std::min(6u, cpus / 2 + 1));
	auto start = Clock::now();
	auto deadline = start + std::chrono::duration_cast<Clock::duration>(
	    std::chrono::duration<double>(BUDGET_SECONDS));
	std::vector<pid_t> pids;
	std::vector<int> go(static_cast<std::size_t>(workers), -1);
	for (int w = 0; w < workers; w++) {
		std::string dir = base / ("w" + std::to_string(w));
		ASSERT_TRUE(std::filesystem::create_directory(dir));
		ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
		int share = RUNS / workers + (w < RUNS % workers ? 1 : 0);
		int at_least = (ENOUGH_RUNS + workers - 1) / workers;
		pids.push_back(
		    start_worker(dir, w, share, at_least, deadline, &go[static_cast<std::size_t>(w)]));
		ASSERT_GT(pids.back(), 0);
	}
	kt::DevLog devlog;
	// Shorter than PIPE_BUF: one write each.
	const std::string line = devlog.path() + "\n";
	for (int fd : go) {
		ssize_t n = write(fd, line.data(), line.size());
		close(fd);
		ASSERT_EQ(n, static_cast<ssize_t>(line.size()));
	}

	Tally total;
	for (int w = 0; w < workers; w++) {
		SCOPED_TRACE("worker " + std::to_string(w));
		// A run in progress at the deadline, or the rest of at_least on a
		// loaded machine, takes at most a minute more.
		auto status = reaper.status_of(pids[w], BUDGET_SECONDS + 60);
		std::string log = kt::read_file(base / ("w" + std::to_string(w)) + "/log");
		log = log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
		ASSERT_TRUE(status.has_value()) << "worker still running; the end of its log:\n" << log;
		EXPECT_EQ(kt::describe_status(*status), "exit 0") << log;
		total.merge(kt::read_file(base / ("w" + std::to_string(w)) + "/report"));
	}
	double took = std::chrono::duration<double>(Clock::now() - start).count();
	std::size_t datagrams = devlog.receive_all(50).size();

	std::printf("cmdline fuzz: %d runs of kestul in %.1f s with %d workers (seed %llu), %d accepted\n",
	            total.runs, took, workers, static_cast<unsigned long long>(SEED), total.accepted);
	std::printf("cmdline fuzz: invoker status");
	for (auto [status, n] : total.invoker)
		std::printf(" %d: %d,", status, n);
	std::printf(" any other: 0\ncmdline fuzz: detached processes");
	for (const auto &[what, n] : total.detached)
		std::printf(" %s: %d,", what.c_str(), n);
	std::printf(" syslog datagrams received: %zu\n", datagrams);

	EXPECT_GE(total.runs, ENOUGH_RUNS) << "too few runs to mean much";
	EXPECT_EQ(total.failures.size(), 0u);
	for (std::size_t i = 0; i < total.failures.size() && i < 20; i++)
		ADD_FAILURE() << total.failures[i];
}

} // namespace
