#include "Platform/Random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace burlix::Random {
namespace {

std::uint64_t next64() {
    std::uint64_t value = 0;
    fill(std::span(reinterpret_cast<std::uint8_t*>(&value), sizeof value));
    return value;
}

}  // namespace

void fill(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        // Large requests may come back short when a signal arrives; continue where it stopped.
        ssize_t got = getrandom(out.data() + done, out.size() - done, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            std::fprintf(stderr, "[Burlix] random-unavailable errno=%s\n", strerrorname_np(errno));
            std::abort();
        }
        done += static_cast<std::size_t>(got);
    }
}

std::vector<std::uint8_t> bytes(std::size_t count) {
    std::vector<std::uint8_t> result(count);
    fill(result);
    return result;
}

std::int64_t uniform(std::int64_t lowest, std::int64_t highest) {
    if (lowest > highest) std::swap(lowest, highest);
    // The span minus one fits in 64 bits even for the whole int64 range.
    const std::uint64_t spanMinusOne = static_cast<std::uint64_t>(highest) - static_cast<std::uint64_t>(lowest);
    std::uint64_t offset = 0;
    if (spanMinusOne == UINT64_MAX) {
        offset = next64();
    } else {
        // Reject the top partial bucket so that every offset is equally likely.
        const std::uint64_t span = spanMinusOne + 1;
        const std::uint64_t limit = UINT64_MAX - (UINT64_MAX % span + 1) % span;
        std::uint64_t draw = 0;
        do {
            draw = next64();
        } while (draw > limit);
        offset = draw % span;
    }
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(lowest) + offset);
}

double unit() { return static_cast<double>(next64() >> 11) * 0x1.0p-53; }

}  // namespace burlix::Random
