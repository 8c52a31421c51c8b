#include "config/syslog_names.h"

#include <syslog.h>

// glibc's <syslog.h> has no constant for the facilities console (14),
// ntp (12) and security (13); those codes are written out.  syslog's
// internal markers have no row: "mark" is no facility a message may carry,
// and "none" (0x10) would be taken as the facility mail at the priority
// emerg, which syslog daemons broadcast to every terminal.
constexpr syslog_code facilitynames[] = {
	{"auth", LOG_AUTH},
	{"authpriv", LOG_AUTHPRIV},
	{"console", 14 << 3},
	{"cron", LOG_CRON},
	{"daemon", LOG_DAEMON},
	{"ftp", LOG_FTP},
	{"kern", LOG_KERN},
	{"lpr", LOG_LPR},
	{"mail", LOG_MAIL},
	{"news", LOG_NEWS},
	{"ntp", 12 << 3},
	{"security", 13 << 3},
	{"syslog", LOG_SYSLOG},
	{"user", LOG_USER},
	{"uucp", LOG_UUCP},
	{"local0", LOG_LOCAL0},
	{"local1", LOG_LOCAL1},
	{"local2", LOG_LOCAL2},
	{"local3", LOG_LOCAL3},
	{"local4", LOG_LOCAL4},
	{"local5", LOG_LOCAL5},
	{"local6", LOG_LOCAL6},
	{"local7", LOG_LOCAL7},
	{{}, -1},
};

constexpr syslog_code prioritynames[] = {
	{"alert", LOG_ALERT},
	{"crit", LOG_CRIT},
	{"debug", LOG_DEBUG},
	{"emerg", LOG_EMERG},
	{"err", LOG_ERR},
	{"error", LOG_ERR},
	{"info", LOG_INFO},
	{"notice", LOG_NOTICE},
	{"panic", LOG_EMERG},
	{"warn", LOG_WARNING},
	{"warning", LOG_WARNING},
	{{}, -1},
};

int
find_syslog_code(const syslog_code *table, std::string_view name)
{
	for (; table->code != -1; table++)
		if (table->name == name)
			return table->code;
	return -1;
}
