#include "platform/mode.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace {

constexpr mode_t ALL_BITS = 07777;
constexpr mode_t EXEC_BITS = S_IXUSR | S_IXGRP | S_IXOTH;
constexpr mode_t WHO_USER = S_ISUID | S_IRWXU;
constexpr mode_t WHO_GROUP = S_ISGID | S_IRWXG;
constexpr mode_t WHO_OTHER = S_ISVTX | S_IRWXO;

// One operator of a clause.  A clause with several operators (u+r-w) gives
// several of these, each with the same who.
struct mode_op {
	char op;               // '+', '-' or '='; '\0' ends the list
	int copy_shift;        // -1, or where the copied u, g or o bits sit
	bool exec_if_any;      // X
	mode_t affected;       // the who: the bits '=' clears
	mode_t allowed;        // the who, less the umask when no who was named
	mode_t bits;           // r, w, x, s and t spread over all three classes
};

bool
is_operator(char c)
{
	return c == '+' || c == '-' || c == '=';
}

mode_t
who_bits(char c)
{
	switch (c) {
	case 'u': return WHO_USER;
	case 'g': return WHO_GROUP;
	case 'o': return WHO_OTHER;
	case 'a': return ALL_BITS;
	default: return 0;
	}
}

mode_t
permission_bits(char c)
{
	switch (c) {
	case 'r': return S_IRUSR | S_IRGRP | S_IROTH;
	case 'w': return S_IWUSR | S_IWGRP | S_IWOTH;
	case 'x': return EXEC_BITS;
	case 's': return S_ISUID | S_ISGID;
	case 't': return S_ISVTX;
	default: return 0;
	}
}

int
copy_shift(char c)
{
	switch (c) {
	case 'u': return 6;
	case 'g': return 3;
	case 'o': return 0;
	default: return -1;
	}
}

// There is no call that reads the umask alone; set it back at once.
mode_t
current_umask()
{
	mode_t mask = umask(0);
	umask(mask);
	return mask;
}

bool
compile_octal(const char *p, mode_op *ops)
{
	mode_t value = 0;
	for (; *p != '\0'; p++) {
		if (*p < '0' || *p > '7')
			return false;
		value = value * 8 + (*p - '0');
		if (value > ALL_BITS)
			return false;
	}
	ops[0] = {'=', -1, false, ALL_BITS, ALL_BITS, value};
	return true;
}

bool
compile_symbolic(const char *p, mode_op *ops)
{
	mode_t mask = current_umask();
	for (;;) {
		mode_t who = 0;
		for (; who_bits(*p) != 0; p++)
			who |= who_bits(*p);
		if (!is_operator(*p))
			return false;
		// Without a who, the umask keeps its bits from being granted or
		// taken away, though '=' still clears them.
		mode_t affected = who != 0 ? who : ALL_BITS;
		mode_t allowed = who != 0 ? who : ALL_BITS & ~mask;
		while (is_operator(*p)) {
			mode_op op = {*p++, -1, false, affected, allowed, 0};
			if (copy_shift(*p) >= 0) {
				op.copy_shift = copy_shift(*p++);
			} else {
				for (; permission_bits(*p) != 0 || *p == 'X'; p++) {
					op.bits |= permission_bits(*p);
					op.exec_if_any |= *p == 'X';
				}
			}
			*ops++ = op;
		}
		if (*p == '\0')
			return true;
		if (*p++ != ',')
			return false;
	}
}

} // namespace

void *
setmode(const char *mode_str)
{
	if (mode_str == nullptr || *mode_str == '\0') {
		errno = EINVAL;
		return nullptr;
	}
	std::size_t count = 1;
	for (const char *p = mode_str; *p != '\0'; p++)
		count += is_operator(*p);
	// One spare, zeroed entry ends the list.
	auto *ops = static_cast<mode_op *>(std::calloc(count + 1, sizeof(mode_op)));
	if (ops == nullptr)
		return nullptr;
	bool ok = *mode_str >= '0' && *mode_str <= '9' ? compile_octal(mode_str, ops)
	                                                : compile_symbolic(mode_str, ops);
	if (!ok) {
		std::free(ops);
		errno = EINVAL;
		return nullptr;
	}
	return ops;
}

mode_t
getmode(const void *set, mode_t omode)
{
	bool directory = S_ISDIR(omode);
	mode_t mode = omode & ALL_BITS;
	for (const auto *op = static_cast<const mode_op *>(set); op->op != '\0'; op++) {
		// X and copies look at the mode as the earlier operators left it.
		mode_t value = op->bits;
		if (op->exec_if_any && (directory || (mode & EXEC_BITS) != 0))
			value |= EXEC_BITS;
		if (op->copy_shift >= 0)
			value |= ((mode >> op->copy_shift) & 07) * 0111;
		value &= op->allowed;
		switch (op->op) {
		case '+':
			mode |= value;
			break;
		case '-':
			mode &= ~value;
			break;
		case '=':
			mode = (mode & ~op->affected) | value;
			break;
		}
	}
	return mode;
}
