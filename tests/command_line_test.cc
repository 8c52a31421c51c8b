// The command line: which fields each option sets, and how bad input ends.
#include <getopt.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/command_line.h"
#include "config/state.h"
#include "config/syslog_names.h"
#include "support/child.h"
#include "support/e2e.h"
#include "support/tools.h"

namespace {

// Tests a command-line parser from two sides. Accepted lines go through parse() inside the test
// process, which fills a state record that the tests compare field by field, or as the text
// describe_changes builds from its differences with a fresh record. Lines that end the process run
// the built program, or a forked child, and the exit status and the exact text of standard error
// are compared. Tables hold most of the cases, and expected_usage_and_help supplies the one help
// text that the help and usage-error tests share.
struct parsed {
	kestul_state state;
	std::vector<std::string> storage;
	std::vector<char *> argv;
};

// Parses in this process: glibc's getopt starts afresh when optind is 0.
void
parse(parsed *p, std::vector<std::string> args)
{
	// The strings must be in their final place before any pointer to them is taken. Inserting the
	// program name moves them, and a short string keeps its characters inside the object itself,
	// so a pointer taken earlier would dangle.
	p->storage = std::move(args);
	p->storage.insert(p->storage.begin(), "kestul");
	// The pointers are appended and nothing is cleared first, so a parsed serves for one parse;
	// each test or table row makes its own.
	for (auto &s : p->storage)
		p->argv.push_back(s.data());
	// The closing null is not counted in argc: {"job", "--verbose"} gives argc 3 and four entries
	// in argv. command_of depends on it to find the end of the command.
	p->argv.push_back(nullptr);
	kestul_state_init(&p->state);
	optind = 0;
	// A usage error ends the calling process, which is why the empty-vector test below forks
	// first. Only lines expected to be accepted belong here; a rejected one would take the whole
	// test program down with it.
	parse_command_line(&p->state, static_cast<int>(p->storage.size()), p->argv.data());
}

// Copies the words from command_argv up to the null entry. The record must come from a line that
// named a command: command_argv is read without a null check.
std::vector<std::string>
command_of(const kestul_state &s)
{
	std::vector<std::string> v;
	for (char **a = s.command_argv; *a != nullptr; a++)
		v.emplace_back(*a);
	return v;
}

TEST(CommandLine, DefaultsWithOnlyACommand)
{
	// The word after the command looks like an option on purpose. A parse that went on past the
	// first non-option would meet --verbose and reject it as unknown, so this also shows that
	// option reading stops at "job".
	parsed p;
	parse(&p, {"job", "--verbose"});
	const kestul_state &s = p.state;
	EXPECT_EQ(s.mode, MODE_EXEC_ONLY);
	EXPECT_EQ(s.nochdir, 1);
	EXPECT_EQ(s.noclose, 1);
	EXPECT_EQ(s.output_mask, 3);
	EXPECT_EQ(s.syslog_priority, 5);
	// syslog facility codes are kept already shifted left by three bits, leaving room for the
	// priority: daemon is 3, stored as 3 * 8 = 24.
	EXPECT_EQ(s.syslog_facility, 24);
	EXPECT_EQ(s.restart_delay, 1);
	// -C refuses -1 as too small and accepts 0, so -1 can only mean that no count was given and
	// cannot be mixed up with a count of zero.
	EXPECT_EQ(s.restart_count, -1);
	EXPECT_EQ(s.restarts_done, 0);
	EXPECT_EQ(s.kill_after, 0);
	EXPECT_FALSE(s.process_group);
	EXPECT_EQ(s.output_file_mode, 0600u);
	EXPECT_FALSE(s.restart_enabled);
	EXPECT_FALSE(s.syslog_enabled);
	EXPECT_FALSE(s.reopen_on_sighup);
	EXPECT_FALSE(s.timestamps);
	EXPECT_FALSE(s.close_inherited);
	EXPECT_EQ(s.restart_backoff, 0);
	EXPECT_STREQ(s.syslog_tag, "kestul");
	EXPECT_EQ(s.child_pidfile, nullptr);
	EXPECT_EQ(s.supervisor_pidfile, nullptr);
	EXPECT_EQ(s.output_file, nullptr);
	EXPECT_EQ(s.user, nullptr);
	EXPECT_EQ(s.pipe_rd, -1);
	EXPECT_EQ(s.pipe_wr, -1);
	EXPECT_EQ(s.kq, -1);
	EXPECT_EQ(s.output_fd, -1);
	EXPECT_EQ(command_of(s), (std::vector<std::string>{"job", "--verbose"}));
	EXPECT_STREQ(s.title, "job");
}

std::string
text_of(const char *s)
{
	return s == nullptr ? "(null)" : s;
}

// One field of the record as describe_changes shows it.
struct shown_field {
	const char *name;
	// A plain function pointer, so the lambdas in the table must capture nothing; they read only
	// the record they are given.
	std::string (*value)(const kestul_state &);
};

// The macro turns the member expression itself into the name, so the label and the value read
// cannot drift apart. It works for nested members too: stop.group is shown under the name
// "stop.group".
#define SHOW_NUMBER(f) {#f, [](const kestul_state &s) { return std::to_string(s.f); }}
// The word "true" matters: describe_changes looks for exactly this text to print a flag as its
// bare name.
#define SHOW_FLAG(f) {#f, [](const kestul_state &s) { return std::string(s.f ? "true" : "false"); }}
// Texts are compared by content and not by address, so two records that hold equal strings in
// different places count as unchanged.
#define SHOW_TEXT(f) {#f, [](const kestul_state &s) { return text_of(s.f); }}

// Every field a command line could set, in declaration order; the buffers,
// the times and the held pidfiles are the run's alone.
const shown_field SHOWN_FIELDS[] = {
	SHOW_TEXT(child_pidfile),
	SHOW_TEXT(supervisor_pidfile),
	SHOW_TEXT(output_file),
	SHOW_TEXT(syslog_tag),
	// The default title is the command's name: shown only when it is not.
	{"title", [](const kestul_state &s) {
		 // All three pointers are checked before strcmp because a fresh record has no command yet.
		 // With "-t name job" the title differs from "job" and is shown as title=name; with "-f
		 // job" the title is the default "job", is turned into the unset text, and so drops out of
		 // the difference.
		 return s.command_argv != nullptr && s.title != nullptr && s.command_argv[0] != nullptr &&
		                std::strcmp(s.title, s.command_argv[0]) == 0
		            ? text_of(nullptr)
		            : text_of(s.title);
	 }},
	SHOW_TEXT(user),
	SHOW_NUMBER(mode),
	SHOW_NUMBER(child_pid),
	SHOW_NUMBER(pipe_rd),
	SHOW_NUMBER(pipe_wr),
	SHOW_NUMBER(nochdir),
	SHOW_NUMBER(kq),
	SHOW_NUMBER(restart_delay),
	SHOW_NUMBER(output_mask),
	SHOW_NUMBER(syslog_priority),
	SHOW_NUMBER(syslog_facility),
	SHOW_NUMBER(noclose),
	SHOW_FLAG(close_inherited),
	SHOW_NUMBER(output_fd),
	{"output_file_mode", [](const kestul_state &s) {
		 // Sixteen bytes are enough for any 32-bit value, which takes at most eleven octal digits
		 // and the terminator. The padding keeps modes as they are usually written: 0644 is shown
		 // as "0644", where a decimal number would read 420.
		 char octal[16];
		 std::snprintf(octal, sizeof(octal), "%04o", static_cast<unsigned>(s.output_file_mode));
		 return std::string(octal);
	 }},
	SHOW_FLAG(restart_enabled),
	SHOW_FLAG(syslog_enabled),
	SHOW_FLAG(reopen_on_sighup),
	SHOW_FLAG(timestamps),
	SHOW_NUMBER(restart_count),
	SHOW_NUMBER(restarts_done),
	SHOW_NUMBER(kill_after),
	SHOW_FLAG(process_group),
	SHOW_NUMBER(stop.group),
	SHOW_FLAG(stop.group_terminated),
	SHOW_FLAG(stop.kill_timer_armed),
	SHOW_NUMBER(restart_backoff),
	SHOW_NUMBER(backoff_previous),
	SHOW_FLAG(sigchld_ignored),
	SHOW_FLAG(sigpipe_default),
	SHOW_FLAG(wait_for_start),
	SHOW_NUMBER(start_wait_fd),
	SHOW_NUMBER(start_report_fd),
	SHOW_FLAG(notify),
	SHOW_NUMBER(ready_fd),
	SHOW_NUMBER(ready_timeout),
	SHOW_NUMBER(child_status),
	SHOW_NUMBER(ready.fd),
	SHOW_NUMBER(ready.child_fd),
};

#undef SHOW_NUMBER
#undef SHOW_FLAG
#undef SHOW_TEXT

// The fields of s that differ from a fresh record's, as "name=value" (a
// flag that is set: its bare name), and the command last, so that a failed
// row prints the whole difference.
std::string
describe_changes(const kestul_state &s)
{
	// The baseline is made by the same init function that parse() uses, so a changed default needs
	// no edit here; the defaults test pins those values. A field that has no entry in SHOWN_FIELDS
	// goes unnoticed, so a new field needs one there. For "-r -C 0 job" the result is "mode=1
	// restart_enabled restart_count=0 command=job".
	kestul_state fresh;
	kestul_state_init(&fresh);
	std::string out;
	for (const shown_field &f : SHOWN_FIELDS) {
		std::string now = f.value(s);
		if (now == f.value(fresh))
			continue;
		out += now == "true" ? std::string(f.name) : std::string(f.name) + "=" + now;
		out += " ";
	}
	out += "command=";
	for (const std::string &word : command_of(s))
		out += word + ",";
	// Drops the comma after the last word. The text is never empty here, since "command=" was just
	// added, but a command without words would lose the "=" instead.
	out.pop_back();
	return out;
}

// What an accepted command line leaves in the record: every field it
// changes.
struct field_case {
	std::vector<std::string> args;
	// Written in the order of SHOWN_FIELDS, not in the order of the arguments, with single spaces
	// between entries, because the whole string is compared.
	const char *changes;
};

// mode=1 appears in the rows whose options need a supervisor. Options that only tune one, such as
// -H, -M, -m, -C, -t and -d, leave it out. Some options turn on what they tune: -R and -B set
// restart_enabled, and -s, -l and -T set syslog_enabled. Given twice, -p keeps the last value.
// Facilities are shown shifted by three bits: local0 is 16 * 8 = 128 and local7 is 23 * 8 = 184.
const field_case FIELD_CASES[] = {
	{{"-c", "job"}, "nochdir=0 command=job"},
	{{"-f", "job"}, "noclose=0 command=job"},
	// -F is no supervising option: both modes close what was inherited.
	{{"-F", "job"}, "close_inherited command=job"},
	{{"--close-inherited", "-P", "sup.pid", "job"},
	 "supervisor_pidfile=sup.pid mode=1 close_inherited command=job"},
	{{"-u", "nobody", "job"}, "user=nobody command=job"},
	{{"-H", "-M", "0644", "-m", "0", "-C", "3", "-t", "name", "job"},
	 "title=name output_mask=0 output_file_mode=0644 reopen_on_sighup restart_count=3 command=job"},
	{{"-w", "job"}, "wait_for_start command=job"},
	{{"--wait", "-r", "job"}, "mode=1 restart_enabled wait_for_start command=job"},
	{{"-S", "job"}, "mode=1 syslog_enabled command=job"},
	{{"-o", "out.log", "job"}, "output_file=out.log mode=1 command=job"},
	{{"-p", "a", "-p", "b", "job"}, "child_pidfile=b mode=1 command=job"},
	{{"-P", "sup.pid", "job"}, "supervisor_pidfile=sup.pid mode=1 command=job"},
	{{"-r", "job"}, "mode=1 restart_enabled command=job"},
	{{"-R", "31536000", "job"}, "mode=1 restart_delay=31536000 restart_enabled command=job"},
	// -B turns restarting on with the usual delay; -d, like -H, keeps no
	// supervisor by itself.
	{{"-B", "60", "job"}, "mode=1 restart_enabled restart_backoff=60 command=job"},
	{{"--restart-backoff", "5", "-R", "5", "job"},
	 "mode=1 restart_delay=5 restart_enabled restart_backoff=5 command=job"},
	{{"-d", "job"}, "timestamps command=job"},
	{{"--timestamps", "-o", "out.log", "job"}, "output_file=out.log mode=1 timestamps command=job"},
	{{"-r", "-C", "0", "job"}, "mode=1 restart_enabled restart_count=0 command=job"},
	{{"-s", "error", "job"}, "mode=1 syslog_priority=3 syslog_enabled command=job"},
	{{"-s", "err", "job"}, "mode=1 syslog_priority=3 syslog_enabled command=job"},
	{{"-l", "local0", "job"}, "mode=1 syslog_facility=128 syslog_enabled command=job"},
	{{"-T", "web", "job"}, "syslog_tag=web mode=1 syslog_enabled command=job"},
	{{"--syslog-facility=local7", "--output-mask", "2", "job"},
	 "mode=1 output_mask=2 syslog_facility=184 syslog_enabled command=job"},
	// Everything after the command belongs to the command.
	{{"-f", "job", "-r"}, "noclose=0 command=job,-r"},
	{{"--", "-job", "-r"}, "command=-job,-r"},
	{{"-k", "1", "job"}, "mode=1 kill_after=1 command=job"},
	{{"--kill-after", "86400", "-g", "job"}, "mode=1 kill_after=86400 process_group command=job"},
	{{"--process-group", "job"}, "mode=1 process_group command=job"},
	{{"-r", "./bin/job"}, "mode=1 restart_enabled command=./bin/job"},
	// Readiness needs a supervisor to listen; its timeout alone, like -C,
	// selects none.
	{{"-N", "job"}, "mode=1 notify command=job"},
	{{"--ready-fd", "3", "--ready-timeout", "86400", "job"},
	 "mode=1 ready_fd=3 ready_timeout=86400 command=job"},
	{{"--ready-fd=1023", "job"}, "mode=1 ready_fd=1023 command=job"},
	{{"--ready-timeout", "1", "job"}, "ready_timeout=1 command=job"},
};

TEST(CommandLine, FieldsSetByOptions)
{
	for (const auto &c : FIELD_CASES) {
		std::string joined;
		for (const auto &a : c.args)
			joined += a + " ";
		SCOPED_TRACE(joined);
		// A new record for each row, so that a setting left by one row cannot show up in the next.
		parsed p;
		parse(&p, c.args);
		EXPECT_EQ(describe_changes(p.state), c.changes);
	}
}

TEST(CommandLine, NameTablesEndWithTheSentinelAndMatchExactly)
{
	// A lookup that fails returns -1, and to do so it has to stop at the table's closing entry
	// instead of running past it. The failing names differ from real ones by case, by being empty,
	// or by one trailing blank, so folding, trimming or prefix matching would be noticed.
	EXPECT_EQ(find_syslog_code(facilitynames, "daemon"), 24);
	EXPECT_EQ(find_syslog_code(facilitynames, "LOCAL0"), -1);
	EXPECT_EQ(find_syslog_code(facilitynames, ""), -1);
	EXPECT_EQ(find_syslog_code(prioritynames, "panic"), 0);
	EXPECT_EQ(find_syslog_code(prioritynames, "warn"), 4);
	EXPECT_EQ(find_syslog_code(prioritynames, "notice "), -1);
}

// The help text is laid out from its table, so a typo in the literal shows.
std::string
expected_usage_and_help()
{
	struct row {
		const char *lng, *shrt, *desc;
	};
	// The middle column holds the short option together with its argument. Options without a short
	// letter start with three blanks there, the width of "-o ", so that their argument lines up
	// with the others.
	const row rows[] = {
		{"--change-dir", "-c", "Change the current working directory to root"},
		{"--close-fds", "-f", "Set stdin, stdout, stderr to /dev/null"},
		{"--close-inherited", "-F", "Close inherited descriptors other than 0-2"},
		{"--process-group", "-g", "Stop the whole process group of the child"},
		{"--sighup", "-H", "Close and re-open output file on SIGHUP"},
		{"--syslog", "-S", "Send output to syslog"},
		{"--wait", "-w", "Return once the command has started, else 1"},
		{"--notify", "-N", "Give the command NOTIFY_SOCKET; ready at READY=1"},
		{"--ready-fd", "   <fd>", "Ready when the command writes a newline to fd"},
		{"--ready-timeout", "   <N>", "Ready within N sec, or -w fails (60)"},
		{"--output-file", "-o <file>", "Append output of the child process to file"},
		{"--output-file-mode", "-M <mode>", "Output file mode of the child process"},
		{"--output-mask", "-m <mask>", "What to send to syslog/file"},
		{"--timestamps", "-d", "Start each file/stdout line with its time"},
		{"--child-pidfile", "-p <file>", "Write PID of the child process to file"},
		{"--supervisor-pidfile", "-P <file>", "Write PID of the supervisor process to file"},
		{"--restart", "-r", "Restart child if it terminates (1 sec delay)"},
		{"--restart-count", "-C <N>", "Restart child at most N times, then exit"},
		{"--restart-delay", "-R <N>", "Restart child if it terminates after N sec"},
		{"--restart-backoff", "-B <N>", "Back off restarts up to N sec after short runs"},
		{"--kill-after", "-k <N>", "Kill the child N sec after SIGTERM"},
		{"--success-exit", "-x <list>", "Exit statuses that mean done: no restart"},
		{"--log-events", "-E", "Log the supervisor's own events too"},
		{"--status-file", "   <file>", "Keep the service's state in file"},
		{"--title", "-t <title>", "Set the title of the supervisor process"},
		{"--user", "-u <user>", "Drop privileges, run as given user"},
		{"--syslog-priority", "-s <prio>", "Set syslog priority"},
		{"--syslog-facility", "-l <flty>", "Set syslog facility"},
		{"--syslog-tag", "-T <tag>", "Set syslog tag"},
		{"--help", "-h", "Show this help"},
		{"--version", "", "Show the version"},
	};
	std::string s =
		"usage: kestul [-cdEFfgHNrSw] [-p child_pidfile] [-P supervisor_pidfile]\n"
		"              [-u user] [-o output_file] [-M output_file_mode] [-t title]\n"
		"              [-l syslog_facility] [-s syslog_priority]\n"
		"              [-T syslog_tag] [-m output_mask] [-R restart_delay_secs]\n"
		"              [-C restart_count] [-B restart_backoff_secs] [-k kill_after_secs]\n"
		"              [-x success_exits] [--status-file status_file]\n"
		"              [--ready-fd fd] [--ready-timeout ready_timeout_secs]\n"
		"command arguments ...\n";
	for (const auto &r : rows) {
		char line[256];
		snprintf(line, sizeof(line), "  %-21s%-11s%s\n", r.lng, r.shrt, r.desc);
		s += line;
		// The continuation line starts under the description column: 2 blanks, 21 for the long
		// name and 11 for the short one make 34. A change to those widths in the format above must
		// change this number too.
		if (std::strcmp(r.lng, "--output-mask") == 0)
			s += std::string(34, ' ') + "1=stdout, 2=stderr, 3=both\n";
	}
	return s;
}

TEST(CommandLine, HelpExitsZeroEvenWithACommand)
{
	// Each list is taken by value because the program's path is put in front of it. The last one
	// shows that -h takes effect after another option has already been read.
	for (auto args : std::vector<std::vector<std::string>>{{"-h"}, {"--help", "true"}, {"-r", "-h", "true"}}) {
		args.insert(args.begin(), kt::kestul_binary());
		auto r = kt::run(args);
		EXPECT_EQ(r.exit_code(), 0);
		EXPECT_EQ(r.err, expected_usage_and_help());
		EXPECT_EQ(r.out, "");
	}
}

TEST(CommandLine, VersionGoesToStandardOutputAndExitsZeroEvenWithACommand)
{
	// "--vers" relies on getopt_long accepting an unambiguous abbreviation, so a new option
	// starting with the same letters would break it. In the last list -x lacks its argument, which
	// would be an error if the parse got that far: the version must be printed and the program
	// ended as soon as the option is met.
	for (auto args : std::vector<std::vector<std::string>>{{"--version"}, {"--vers", "true"}, {"-r", "--version", "-x"}}) {
		args.insert(args.begin(), kt::kestul_binary());
		auto r = kt::run(args);
		EXPECT_EQ(r.exit_code(), 0);
		// The macro is joined to the neighbouring literals, so the build must define it as a
		// quoted string.
		EXPECT_EQ(r.out, "kestul " KESTUL_VERSION "\n");
		EXPECT_EQ(r.err, "");
	}
	// A version that could not be written is a failure.
	auto r = kt::run({"/bin/sh", "-c", "exec \"$0\" --version >/dev/full", kt::kestul_binary()});
	// Writes to /dev/full fail with ENOSPC, but buffered output may not reach the device until it
	// is flushed. A program that did not check the flush would exit 0 here.
	EXPECT_EQ(r.exit_code(), 1);
	EXPECT_NE(r.err.find("stdout: No space left on device"), std::string::npos) << r.err;
}

// The test reads a case in one of three ways. With then_usage set, the message comes first and the
// full help after it. With status 1 and then_usage unset, standard error must be the help alone.
// For other statuses only the first line is compared with message.
struct failure_case {
	std::vector<std::string> args;
	int status;
	std::string message; // first line of standard error, exactly
	bool then_usage;     // usage and help follow
};

// Status 4 stands for a bad priority, 5 for a bad facility, 6 for other bad values and 1 for usage
// errors. Numeric limits are tried just outside the range, while FIELD_CASES holds values that are
// still allowed: a backoff of 5 with a delay of 5 is accepted there, and 4 with 5 is refused here.
// In "0,-1" the first entry is good, so the rest of the list must be checked as well.
const failure_case FAILURE_CASES[] = {
	{{"-C", "129", "true"}, 6, "kestul: invalid restart count: too large", false},
	{{"-C", "-1", "true"}, 6, "kestul: invalid restart count: too small", false},
	{{"-C", "x", "true"}, 6, "kestul: invalid restart count: invalid", false},
	{{"-R", "0", "true"}, 6, "kestul: invalid restart delay: too small", false},
	{{"-R", "31536001", "true"}, 6, "kestul: invalid restart delay: too large", false},
	{{"--restart-delay=1s", "true"}, 6, "kestul: invalid restart delay: invalid", false},
	{{"-B", "0", "true"}, 6, "kestul: invalid restart backoff: too small", false},
	{{"-B", "31536001", "true"}, 6, "kestul: invalid restart backoff: too large", false},
	{{"--restart-backoff=1m", "true"}, 6, "kestul: invalid restart backoff: invalid", false},
	// The delay may come after the backoff on the line.
	{{"-B", "4", "-R", "5", "true"}, 6,
	 "kestul: invalid restart backoff: less than the restart delay", false},
	{{"-m", "4", "true"}, 6, "kestul: unrecognized output mask: too large", false},
	{{"-m", "", "true"}, 6, "kestul: unrecognized output mask: invalid", false},
	{{"-M", "0999", "true"}, 6, "kestul: unrecognized output file mode: 0999", false},
	{{"-M", "u+q", "true"}, 6, "kestul: unrecognized output file mode: u+q", false},
	// A log file is never made set-user-ID or set-group-ID.
	{{"-M", "4755", "true"}, 6, "kestul: unrecognized output file mode: 4755", false},
	{{"-M", "u+s", "true"}, 6, "kestul: unrecognized output file mode: u+s", false},
	{{"-M", "g=rws", "true"}, 6, "kestul: unrecognized output file mode: g=rws", false},
	{{"-s", "loud", "true"}, 4, "kestul: unrecognized syslog priority", false},
	{{"-l", "LOCAL0", "true"}, 5, "kestul: unrecognized syslog facility", false},
	// syslog's internal markers, not a priority and a facility: "none"
	// would go out as mail.emerg, "mark" as an invalid facility.
	{{"-s", "none", "true"}, 4, "kestul: unrecognized syslog priority", false},
	{{"-l", "mark", "true"}, 5, "kestul: unrecognized syslog facility", false},
	{{"-k", "0", "true"}, 6, "kestul: invalid kill timeout: too small", false},
	{{"-k", "86401", "true"}, 6, "kestul: invalid kill timeout: too large", false},
	{{"--kill-after=2s", "true"}, 6, "kestul: invalid kill timeout: invalid", false},
	{{"--ready-fd", "2", "true"}, 6, "kestul: invalid ready fd: too small", false},
	{{"--ready-fd=1024", "true"}, 6, "kestul: invalid ready fd: too large", false},
	{{"--ready-fd", "fd3", "true"}, 6, "kestul: invalid ready fd: invalid", false},
	{{"--ready-timeout", "0", "true"}, 6, "kestul: invalid ready timeout: too small", false},
	{{"--ready-timeout=86401", "true"}, 6, "kestul: invalid ready timeout: too large", false},
	{{}, 1, "usage: kestul [-cdEFfgHNrSw] [-p child_pidfile] [-P supervisor_pidfile]", false},
	{{"-r"}, 1, "usage: kestul [-cdEFfgHNrSw] [-p child_pidfile] [-P supervisor_pidfile]", false},
	{{"-x", "256", "true"}, 6, "kestul: invalid success exit: too large", false},
	{{"-x", "0,-1", "true"}, 6, "kestul: invalid success exit: too small", false},
	// Every entry is a number: none may be empty or carry anything else.
	{{"-x", "", "true"}, 6, "kestul: invalid success exit: invalid", false},
	{{"-x", "0,,3", "true"}, 6, "kestul: invalid success exit: invalid", false},
	{{"-x", "0,", "true"}, 6, "kestul: invalid success exit: invalid", false},
	{{"--success-exit=0 3", "true"}, 6, "kestul: invalid success exit: invalid", false},
	{{"-Q", "true"}, 1, "kestul: invalid option -- 'Q'", true},
	{{"--bogus", "true"}, 1, "kestul: unrecognized option '--bogus'", true},
	{{"-o"}, 1, "kestul: option requires an argument -- 'o'", true},
	// A tag that syslog readers would cut short: the rest of it would be
	// read as the message.
	{{"-T", "", "true"}, 1, "kestul: invalid syslog tag: empty", true},
	{{"-T", "my app", "true"}, 1, "kestul: invalid syslog tag: holds a blank", true},
	{{"--syslog-tag=a\tb", "true"}, 1, "kestul: invalid syslog tag: holds a control character", true},
	{{"-T", "a\nb", "true"}, 1, "kestul: invalid syslog tag: holds a control character", true},
	{{"-T", "del\x7f", "true"}, 1, "kestul: invalid syslog tag: holds a control character", true},
	{{"-T", "x[1]", "true"}, 1, "kestul: invalid syslog tag: holds '[', ']' or ':'", true},
	{{"-T", "x]", "true"}, 1, "kestul: invalid syslog tag: holds '[', ']' or ':'", true},
	{{"-T", "a:b", "true"}, 1, "kestul: invalid syslog tag: holds '[', ']' or ':'", true},
};

TEST(CommandLine, BadInputEndsWithItsStatusAndMessageAndLeavesNoFile)
{
	for (const auto &c : FAILURE_CASES) {
		// A new directory for each case, so a file found at the end can only come from that case.
		kt::TempDir dir;
		// The case's own arguments stay at the end of the line. That way a lone "-o" still lacks
		// its argument, and an empty case still names no command, whatever is put in front.
		std::vector<std::string> args = c.args;
		// Every failing line also names files, to show none is created.
		args.insert(args.begin(), {kt::kestul_binary(), "-o", "out", "-p", "child.pid", "-P", "sup.pid"});
		std::string joined;
		for (const auto &a : c.args)
			joined += a + " ";
		SCOPED_TRACE(joined);
		kt::RunOptions opts;
		opts.cwd = dir.path();
		auto r = kt::run(args, opts);
		EXPECT_EQ(r.exit_code(), c.status);
		// Without a newline find returns npos, and the whole text becomes the first line.
		std::string first = r.err.substr(0, r.err.find('\n'));
		if (c.then_usage) {
			EXPECT_EQ(first, c.message);
			// If there is no newline, npos + 1 wraps round to 0 and the whole text is compared.
			// The check then fails with both texts printed instead of throwing.
			EXPECT_EQ(r.err.substr(r.err.find('\n') + 1), expected_usage_and_help());
		} else if (c.status == 1) {
			EXPECT_EQ(r.err, expected_usage_and_help());
		} else {
			EXPECT_EQ(first, c.message);
		}
		for (const char *f : {"out", "child.pid", "sup.pid"}) {
			EXPECT_FALSE(kt::file_exists(dir / f)) << f;
		}
	}
}

// Every diagnostic starts "kestul: ", getopt_long's too, whether kestul
// was called by its path (as init scripts do), by a relative one or by a
// link of another name.
TEST(CommandLine, DiagnosticsNameKestulHoweverItWasInvoked)
{
	std::string bash = kt::find_program("bash");
	if (bash.empty())
		GTEST_SKIP() << "bash is not installed: its exec -a sets the name kestul is invoked by";
	const struct {
		const char *invoked_as;
		std::vector<std::string> args;
		std::string first_line;
	} cases[] = {
		{"/usr/sbin/kestul", {"-Q", "true"}, "kestul: invalid option -- 'Q'"},
		{"./kestul", {"--bogus", "true"}, "kestul: unrecognized option '--bogus'"},
		{"/usr/local/bin/mydaemon", {"-p"}, "kestul: option requires an argument -- 'p'"},
		{"/usr/sbin/kestul", {"--restart=1", "true"}, "kestul: option '--restart' doesn't allow an argument"},
		{"/usr/sbin/kestul", {"-C", "129", "true"}, "kestul: invalid restart count: too large"},
		{"mydaemon", {"-T", "my app", "true"}, "kestul: invalid syslog tag: holds a blank"},
		{"/usr/sbin/kestul", {"/nonexistent/job"}, "kestul: /nonexistent/job: No such file or directory"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.invoked_as) + " " + c.args[0]);
		kt::TempDir dir;
		// bash takes the word after the script as $0, which exec -a makes the program's argv[0];
		// the remaining words become "$@", and the quotes keep "my app" in one piece. exec
		// replaces the shell, so the status and standard error are those of the program. -w makes
		// the invoker wait for the start, so that the command that does not exist is reported
		// through it with a nonzero status.
		std::vector<std::string> argv = {bash, "-c", "exec -a \"$0\" \"$@\"", c.invoked_as,
		                                 kt::kestul_binary(), "-w"};
		argv.insert(argv.end(), c.args.begin(), c.args.end());
		kt::RunOptions opts;
		opts.cwd = dir.path();
		auto r = kt::run(argv, opts);
		EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.first_line) << r.err;
		EXPECT_NE(r.exit_code(), 0);
	}
}

// An empty argument vector, no name even: Linux gives a program at least
// an empty argv[0], but the parse must not rely on it and take a command
// from past the end.
TEST(CommandLine, EmptyArgumentVectorIsAUsageError)
{
	// Run in a child because the expected outcome is that the process exits. The returned text is
	// reached only if the parse comes back, and then says whether it took a command.
	kt::ChildResult r = kt::run_in_child([] {
		struct kestul_state state;
		char *none[] = {nullptr};
		kestul_state_init(&state);
		// With argc 0 this index is already past the null entry, the only one in the array. Code
		// that took the command from argv + optind without comparing optind with argc would read
		// beyond it.
		optind = 1; // as a program starts
		parse_command_line(&state, 0, none);
		return std::string("parsed: ") + (state.command_argv == nullptr ? "no command" : "a command");
	});
	ASSERT_TRUE(WIFEXITED(r.status)) << r.report << r.err;
	EXPECT_EQ(WEXITSTATUS(r.status), 1) << r.report << r.err;
	EXPECT_EQ(r.err, expected_usage_and_help());
}

// One file cannot be both pidfiles: that is a usage error, found before
// either file exists, however the two names spell it.
TEST(CommandLine, ChildAndSupervisorPidfileNamingOneFileIsAUsageError)
{
	struct Case {
		std::string child, supervisor;
		bool same;
	};
	kt::TempDir dir;
	ASSERT_EQ(mkdir((dir / "run").c_str(), 0755), 0);
	ASSERT_EQ(symlink("run", (dir / "run-link").c_str()), 0);
	kt::write_file(dir / "run/old.pid", "");
	// A second hard link to a file that exists. Neither the spelling nor the resolved directory
	// shows that the two names are one file; only its device and inode numbers do.
	ASSERT_EQ(link((dir / "run/old.pid").c_str(), (dir / "run/second-name.pid").c_str()), 0);
	// a.pid does not exist when it is checked, so those rows cannot be settled by inode: the
	// directories must be found equal, through "..", an absolute path or the symbolic link, and
	// then the last names. The rows marked false share a directory but not a name, which keeps a
	// check of the directory alone from passing. Each uses names of its own, so they do not meet
	// each other's files.
	const Case cases[] = {
		{"run/a.pid", "run/a.pid", true},
		{"run/a.pid", "./run/a.pid", true},
		{"run/a.pid", "run/../run/a.pid", true},
		{"run/a.pid", dir / "run/a.pid", true},
		{"run/a.pid", "run-link/a.pid", true},
		{"run/old.pid", "run/second-name.pid", true},
		{"run/c.pid", "run/d.pid", false},
		{"run/e.pid", "run-link/f.pid", false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.child + " and " + c.supervisor);
		kt::RunOptions opts;
		opts.cwd = dir.path();
		auto r = kt::run({kt::kestul_binary(), "-f", "-p", c.child, "-P", c.supervisor, "true"}, opts);
		if (!c.same) {
			EXPECT_EQ(r.exit_code(), 0) << r.err;
			// The supervisor's end, after the command's.
			EXPECT_TRUE(kt::wait_until([&] {
				// The invoker returns while the supervisor is still running, so the files are
				// polled for; a single look would race with their removal.
				return !kt::file_exists(dir / c.child) && !kt::file_exists(dir / c.supervisor);
			}));
			continue;
		}
		EXPECT_EQ(r.exit_code(), 1);
		// The message repeats the supervisor's path as it was typed, not in a resolved form.
		EXPECT_EQ(r.err, "kestul: child and supervisor pidfile are the same file: " + c.supervisor +
		                     "\n" + expected_usage_and_help());
		// Only a.pid is looked for, since old.pid was made by the setup. No accepted row names
		// a.pid, so its presence would mean that a rejected line created it.
		EXPECT_FALSE(kt::file_exists(dir / "run/a.pid"));
	}
}

// A run is ready by one protocol: both at once is a usage error.
TEST(CommandLine, NotifyAndReadyFdTogetherAreAUsageError)
{
	// Both orders are tried, since a check made while reading just one of the two options would
	// miss the other order.
	for (auto args : std::vector<std::vector<std::string>>{{"-N", "--ready-fd", "3"}, {"--ready-fd=4", "--notify"}}) {
		args.insert(args.begin(), kt::kestul_binary());
		// With a command present, the line has no other error that could explain the status.
		args.push_back("true");
		auto r = kt::run(args);
		EXPECT_EQ(r.exit_code(), 1);
		EXPECT_EQ(r.err, "kestul: --notify and --ready-fd exclude each other\n" + expected_usage_and_help());
	}
}

} // namespace
