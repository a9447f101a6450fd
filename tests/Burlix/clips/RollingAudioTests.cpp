// The rolling audio ring: what it holds after appends that fill it, wrap it or overflow it, and
// reads that cross its end.
#include "Burlix/clips/RollingAudio.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace burlix {
namespace rolling_audio_tests {
namespace {

std::vector<float> contents(const RollingAudio& ring) { return ring.slice(0, ring.size()); }

TEST(RollingAudio, KeepsTheNewestSamplesWhateverTheBlocks) {
    struct Case {
        const char* name;
        std::vector<std::vector<float>> blocks;
        std::vector<float> held;
        bool lastWhole;
    };
    const Case cases[] = {
        {"nothing yet", {}, {}, true},
        {"an empty block", {{}}, {}, true},
        {"below capacity", {{1, 2, 3}}, {1, 2, 3}, true},
        {"exactly full", {{1, 2}, {3, 4, 5}}, {1, 2, 3, 4, 5}, true},
        {"wrapped by one block", {{1, 2, 3}, {4, 5, 6, 7}}, {3, 4, 5, 6, 7}, true},
        {"wrapped more than once", {{1, 2, 3}, {4, 5, 6, 7}, {8, 9, 10, 11}, {12, 13, 14}}, {10, 11, 12, 13, 14}, true},
        {"a block of the whole capacity after a wrap", {{1, 2, 3}, {4, 5, 6, 7}, {8, 9, 10, 11, 12}}, {8, 9, 10, 11, 12}, true},
        {"a block larger than the ring keeps its newest part", {{1, 2}, {3, 4, 5, 6, 7, 8, 9}}, {5, 6, 7, 8, 9}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RollingAudio ring(5);
        bool whole = true;
        for (const auto& block : c.blocks) whole = ring.append(block);
        EXPECT_EQ(contents(ring), c.held);
        EXPECT_EQ(whole, c.lastWhole);
        EXPECT_EQ(ring.empty(), c.held.empty());
        if (!c.held.empty()) {
            EXPECT_EQ(ring.back(), c.held.back());
            EXPECT_EQ(ring[0], c.held.front());
        }
    }
}

TEST(RollingAudio, ReadsAcrossTheWrapInOrder) {
    // Capacity 8, 13 samples appended in blocks of 3: the oldest held (5) sits mid-storage and
    // the newest (12) just before it, so most spans cross the storage's end.
    RollingAudio ring(8);
    std::vector<float> running(13);
    std::iota(running.begin(), running.end(), 0.0f);
    for (std::size_t at = 0; at < running.size(); at += 3) {
        ring.append(std::span<const float>(running).subspan(at, std::min<std::size_t>(3, running.size() - at)));
    }
    ASSERT_EQ(ring.size(), 8u);
    for (std::size_t from = 0; from <= 8; ++from) {
        for (std::size_t to = from; to <= 8; ++to) {
            SCOPED_TRACE(testing::Message() << "[" << from << ", " << to << ")");
            const std::vector<float> expected(running.begin() + 5 + std::ptrdiff_t(from), running.begin() + 5 + std::ptrdiff_t(to));
            EXPECT_EQ(ring.slice(from, to), expected);
        }
    }
}

TEST(RollingAudio, AssignReplacesWhatWasHeld) {
    RollingAudio ring(4);
    ring.append(std::vector<float>{1, 2, 3});
    ring.append(std::vector<float>{4, 5});  // wrapped
    ring.assign(std::vector<float>{7, 8});
    EXPECT_EQ(contents(ring), (std::vector<float>{7, 8}));
    ring.assign(6, 0.5f);  // more than fits: the ring's worth
    EXPECT_EQ(contents(ring), (std::vector<float>(4, 0.5f)));
    ring.append(std::vector<float>{9});
    EXPECT_EQ(contents(ring), (std::vector<float>{0.5f, 0.5f, 0.5f, 9}));
    ring.clear();
    EXPECT_TRUE(ring.empty());
}

}  // namespace
}  // namespace rolling_audio_tests
}  // namespace burlix
