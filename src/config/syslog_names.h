// Syslog facility and priority names, as -l and -s take them.
#pragma once

#include <string_view>

struct syslog_code {
	std::string_view name;
	int code;
};

// Each table ends with a row without a name and the code -1.
extern const syslog_code facilitynames[];
extern const syslog_code prioritynames[];

// The code of the first row whose name equals name byte for byte, or -1.
int find_syslog_code(const syslog_code *table, std::string_view name);
