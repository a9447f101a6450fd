#pragma once
// Randomness from the kernel (getrandom(2)): for identifiers, jitter and sampling. Every call
// may run on any thread. The kernel never fails these calls once the system has booted; a
// failure other than an interrupted call stops the process rather than hand out predictable
// values.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace burlix::Random {

// Fills `out` with random bytes.
void fill(std::span<std::uint8_t> out);
// `count` random bytes.
std::vector<std::uint8_t> bytes(std::size_t count);

// A uniformly distributed integer in [lowest, highest], both ends included, without modulo
// bias. Needs lowest <= highest (the two are swapped otherwise).
std::int64_t uniform(std::int64_t lowest, std::int64_t highest);

// A uniformly distributed double in [0, 1): a multiple of 2^-53.
double unit();

}  // namespace burlix::Random
