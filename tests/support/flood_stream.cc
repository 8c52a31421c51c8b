/*
 * Produces a reproducible stream of lines from a seed and checks files against it. start_line()
 * draws a line's length, zero byte and place in the pool; next() copies the line out in pieces of
 * whatever size is asked for, keeping the remainder in left_ and from_. Random numbers are drawn
 * only in the constructor and at line starts, so the bytes do not depend on how calls are sized.
 * compare_with_flood() needs that, since its calls follow what read() returns.
 */
#include "support/flood_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace kt {

namespace {

// Line lengths (without the newline) around kestul's 4096-byte buffer,
// which holds at most 4095 bytes.
constexpr std::uint64_t EDGE_LENGTHS[] = {4093, 4094, 4095, 4096, 4097, 8189, 8190, 8191};
constexpr std::uint64_t MAX_LINE = 20096;
constexpr std::size_t POOL_STARTS = 1 << 16;

constexpr std::size_t BLOCK = 1 << 20;

std::string show_byte(int c)
{
	if (c < 0)
		return "end of data";
	char buf[16];
	snprintf(buf, sizeof(buf), "0x%02x", c);
	return buf;
}

} // namespace

FloodStream::FloodStream(std::uint64_t seed) : state_(seed)
{
	// A line may start at any of the first POOL_STARTS bytes, and the longest one has 20095, so
	// the copy in next() stays inside the pool.
	pool_.resize(POOL_STARTS + MAX_LINE);
	for (unsigned char &c : pool_)
		// '!' to '`': printable, never a newline.
		c = static_cast<unsigned char>(0x21 + (random() & 0x3f));
	start_line();
}

// splitmix64: fast, and every seed gives a different stream.
std::uint64_t FloodStream::random()
{
	std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
	z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
	z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
	return z ^ (z >> 31);
}

// Of 1000 draws, about 550 give 0 to 80 bytes, 300 give 81 to 4000, 100 give 4096 to 20095, and 50
// give one of the edge lengths.
void FloodStream::start_line()
{
	std::uint64_t kind = random() % 1000;
	if (kind < 550)
		left_ = random() % 81;
	else if (kind < 850)
		left_ = 81 + random() % 3920;
	else if (kind < 950)
		left_ = 4096 + random() % (MAX_LINE - 4096);
	else
		left_ = EDGE_LENGTHS[random() % std::size(EDGE_LENGTHS)];
	// Counted back from the line's end, from 1 (the last byte) to left_ (the first); about one
	// non-empty line in eight gets a zero byte.
	zero_at_ = left_ > 0 && random() % 8 == 0 ? 1 + random() % left_ : 0;
	from_ = static_cast<std::size_t>(random() % POOL_STARTS);
}

void FloodStream::next(unsigned char *out, std::size_t n)
{
	while (n > 0) {
		if (left_ == 0) {
			*out++ = '\n';
			n--;
			lines_++;
			start_line();
			continue;
		}
		std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, left_));
		std::memcpy(out, pool_.data() + from_, k);
		// True only for the piece that covers the zero byte. With left_ 10, zero_at_ 4 and k 7, it
		// goes to out[6]; with k 6 the test fails, and the next piece starts with it at out[0].
		if (zero_at_ != 0 && zero_at_ <= left_ && zero_at_ > left_ - k)
			out[left_ - zero_at_] = 0;
		from_ += k;
		left_ -= k;
		out += k;
		n -= k;
	}
}

std::string compare_with_flood(std::uint64_t seed, const std::vector<std::string> &files,
                               std::uint64_t length, std::uint64_t *lines)
{
	FloodStream stream(seed);
	auto got = std::make_unique<unsigned char[]>(BLOCK);
	auto want = std::make_unique<unsigned char[]>(BLOCK);
	std::uint64_t at = 0;
	for (const std::string &file : files) {
		int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
		if (fd < 0)
			return file + ": " + std::strerror(errno);
		std::uint64_t offset = 0;
		for (;;) {
			ssize_t n = read(fd, got.get(), BLOCK);
			if (n < 0) {
				close(fd);
				return file + ": " + std::strerror(errno);
			}
			if (n == 0)
				break;
			std::size_t len = static_cast<std::size_t>(n);
			// at grows only after a full match, so it never passes length and the subtraction
			// cannot wrap. Data beyond length makes due smaller than len, which leads to the
			// mismatch report with "end of data" as the expected byte.
			std::size_t due = static_cast<std::size_t>(std::min<std::uint64_t>(len, length - at));
			stream.next(want.get(), due);
			if (due == len && std::memcmp(got.get(), want.get(), len) == 0) {
				at += len;
				offset += len;
				continue;
			}
			std::size_t i = 0;
			while (i < due && got[i] == want[i])
				i++;
			close(fd);
			return "byte " + std::to_string(at + i) + " (" + file + " at " +
			    std::to_string(offset + i) + ") is " + show_byte(got[i]) + ", expected " +
			    show_byte(i < due ? want[i] : -1);
		}
		close(fd);
	}
	if (at != length)
		return "the files hold " + std::to_string(at) + " bytes, expected " + std::to_string(length);
	if (lines != nullptr)
		*lines = stream.lines();
	return "";
}

} // namespace kt
