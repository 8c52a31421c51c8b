// setmode/getmode: never crash, never a bit outside 07777, the umask left
// alone, and octal text means exactly its plain octal value.
//
// Input: the mode text, optionally followed by a zero byte and up to four
// bytes: the umask (two bytes) and a starting mode (two bytes; bit 15 makes
// it a directory).  Text alone runs under umask 022 on a few fixed modes.
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/mode.h"
#include "text_input.h"

namespace {

constexpr mode_t FIXED_MODES[] = {0, 07777, 0654, 0100, S_IFDIR, S_IFDIR | 0640};

[[noreturn]] void
fail(const std::string &text, const char *what, mode_t omode, mode_t got)
{
	std::fprintf(stderr, "mode \"%s\" on %06o: %s (got %o)\n", text.c_str(),
	             static_cast<unsigned>(omode), what, static_cast<unsigned>(got));
	std::abort();
}

// -1: not octal text; -2: octal digits, but more than 07777.
long
plain_octal(const std::string &text)
{
	if (text.empty() || text.find_first_not_of("01234567") != std::string::npos)
		return -1;
	errno = 0;
	unsigned long value = std::strtoul(text.c_str(), nullptr, 8);
	if (errno == ERANGE || value > 07777)
		return -2;
	return static_cast<long>(value);
}

void
check(const std::string &text, mode_t mask, const mode_t *modes, std::size_t count)
{
	mode_t saved = umask(mask);
	void *set = setmode(text.c_str());
	int error = errno;
	mode_t after = umask(saved);
	if (after != mask)
		fail(text, "setmode changed the umask", 0, after);

	long octal = plain_octal(text);
	if (set == nullptr) {
		if (error != EINVAL)
			fail(text, "rejected without EINVAL", 0, 0);
		if (octal >= 0)
			fail(text, "plain octal rejected", 0, 0);
		return;
	}
	if (octal == -2 || (octal == -1 && text[0] >= '0' && text[0] <= '9'))
		fail(text, "accepted as octal though it is not", 0, 0);
	for (std::size_t i = 0; i < count; i++) {
		mode_t got = getmode(set, modes[i]);
		if ((got & ~mode_t{07777}) != 0)
			fail(text, "bits outside 07777", modes[i], got);
		if (octal >= 0 && got != static_cast<mode_t>(octal))
			fail(text, "differs from the plain octal value", modes[i], got);
	}
	std::free(set);
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	std::string text;
	unsigned char raw[4];
	if (!split_text_input(data, size, &text, raw, sizeof(raw))) {
		check(text, 022, FIXED_MODES, sizeof(FIXED_MODES) / sizeof(FIXED_MODES[0]));
		return 0;
	}
	mode_t mask = (raw[0] | raw[1] << 8) & 0777;
	unsigned start = raw[2] | raw[3] << 8;
	mode_t omode = (start & 07777) | (start & 0x8000 ? S_IFDIR : S_IFREG);
	check(text, mask, &omode, 1);
	return 0;
}
