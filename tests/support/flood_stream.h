// The byte stream of the flood tests: lines of every kind the relay has to
// carry (empty, short, long, longer than kestul's line buffer, exactly at
// its edges, some with a zero byte), made from a seed, so the program that
// writes it and the test that checks the output file agree on every byte
// without keeping a copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kt {

class FloodStream {
public:
	explicit FloodStream(std::uint64_t seed);
	// The next n bytes of the stream.
	void next(unsigned char *out, std::size_t n);
	// Lines ended so far (newlines produced).
	std::uint64_t lines() const { return lines_; }

private:
	std::uint64_t random();
	void start_line();

	std::uint64_t state_;
	// Line content is cut from this pool at a random place, so making the
	// stream costs a copy, not a random number a byte: it has to keep up
	// with kestul even in an unoptimized, instrumented build.
	std::vector<unsigned char> pool_;
	std::size_t from_ = 0;       // where in the pool the rest of the line starts
	std::uint64_t left_ = 0;     // content bytes still due in this line
	std::uint64_t zero_at_ = 0;  // left_ at which a zero byte goes, or 0
	std::uint64_t lines_ = 0;
};

// Compares the concatenation of files, in order, with the first length
// bytes of the stream of seed.  "" when they are the same; otherwise where
// they first differ.  When lines is not null it receives the number of
// newlines in those bytes.
std::string compare_with_flood(std::uint64_t seed, const std::vector<std::string> &files,
                               std::uint64_t length, std::uint64_t *lines = nullptr);

} // namespace kt
