// The allocator's arena limit: set unless the environment already chose one, so that a run
// measuring another setting gets the one it asked for.
#include <gtest/gtest.h>

#include <optional>

#include "Platform/Allocator.h"

namespace burlix {
namespace allocator_tests {
namespace {

TEST(Allocator, TheArenaLimitYieldsToOneTheEnvironmentChose) {
    struct Case {
        const char* mallocArenaMax;
        const char* glibcTunables;
        int wanted;
        std::optional<int> limit;
    };
    const Case cases[] = {
        {nullptr, nullptr, 2, 2},
        {"", nullptr, 2, 2},
        {"8", nullptr, 2, std::nullopt},
        {nullptr, "glibc.malloc.arena_max=8", 2, std::nullopt},
        {nullptr, "glibc.malloc.check=0:glibc.malloc.arena_max=1", 2, std::nullopt},
        {nullptr, "glibc.malloc.trim_threshold=131072", 2, 2},
        {nullptr, nullptr, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Allocator::arenaLimit(c.mallocArenaMax, c.glibcTunables, c.wanted), c.limit)
            << (c.mallocArenaMax ? c.mallocArenaMax : "(unset)") << " / " << (c.glibcTunables ? c.glibcTunables : "(unset)");
    }
}

}  // namespace
}  // namespace allocator_tests
}  // namespace burlix
