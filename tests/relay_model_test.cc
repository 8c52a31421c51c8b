// The relay against a model of its line cutting (fuzz/relay_model.h), on
// random input and random timing: random writes of the child, random reads
// of the sinks, so that full sinks, a paused pipe and write events come at
// every point of a batch.  The same check runs in the fuzz target.
#include <cstdint>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "../fuzz/relay_model.h"

namespace {

// Choices from a seeded generator.  Each write draws how often its bytes
// hold a newline, so short lines, long lines and lines of exactly a piece
// or more all come up.
struct RandomSource {
	std::mt19937_64 g;
	int steps;

	bool done() { return steps-- <= 0; }
	bool flag() { return g() & 1; }
	std::size_t range(std::size_t lo, std::size_t hi) { return lo + g() % (hi - lo + 1); }
	std::string bytes(std::size_t n)
	{
		static constexpr std::uint64_t NEWLINE_ONE_IN[] = {2, 16, 64, 1000, 5000, 0};
		std::uint64_t one_in = NEWLINE_ONE_IN[g() % 6];
		std::string s(n, 'x');
		for (char &c : s) {
			std::uint64_t v = g();
			if (one_in != 0 && v % one_in == 0)
				c = '\n';
			else if (v % 997 == 1)
				c = '\0';
			else
				c = static_cast<char>('a' + v % 26);
		}
		return s;
	}
};

TEST(RelayModel, BytesAndMessagesMatchTheLineCuttingOnRandomInput)
{
	constexpr int RUNS = 200;
	for (int seed = 1; seed <= RUNS; seed++) {
		RandomSource src{std::mt19937_64(static_cast<std::uint64_t>(seed)), 60};
		std::string result = relay_model::check_relay(src);
		ASSERT_EQ(result, "") << "seed " << seed;
	}
}

} // namespace
