#include "BurlixCore/runtime/RoviroContextBuffer.h"

#include <cmath>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "BurlixCore/runtime/RoviroFeatureExtractor.h"

namespace burlix {
namespace roviro_context_buffer_tests {
namespace {

using Norm = RoviroModelContext::Norm;
using Window = RoviroContextBuffer::Window;

Window window(std::int64_t frameIndex, bool usable = true) {
    std::vector<double> logMels;
    if (usable) {
        logMels.resize(160);
        for (std::size_t i = 0; i < logMels.size(); ++i) {
            logMels[i] = static_cast<double>(frameIndex) + std::cos(0.21 * static_cast<double>(i * (frameIndex + 1)));
        }
    }
    return Window{frameIndex, static_cast<float>(frameIndex) * 10.0F, logMels};
}

std::vector<std::int64_t> frameIndices(const RoviroContextBuffer& buffer) {
    std::vector<std::int64_t> indices;
    for (const auto& held : buffer.windows()) {
        indices.push_back(held.frameIndex);
    }
    return indices;
}

TEST(RoviroContextBuffer, JudgedWindowLagsTheNewestByAhead) {
    struct Case {
        int back;
        int ahead;
        std::vector<std::optional<std::int64_t>> judged;  // per push of frames 10, 11, 12, 13, 14
        std::vector<std::int64_t> heldAfter;
    };
    const Case cases[] = {
        {2, 1, {std::nullopt, std::nullopt, std::nullopt, 12, 13}, {11, 12, 13, 14}},
        {0, 0, {10, 11, 12, 13, 14}, {14}},
        {0, 2, {std::nullopt, std::nullopt, 10, 11, 12}, {12, 13, 14}},
        {3, 0, {std::nullopt, std::nullopt, std::nullopt, 13, 14}, {11, 12, 13, 14}},
        {4, 1, {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}, {10, 11, 12, 13, 14}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "back " << c.back << ", ahead " << c.ahead);
        RoviroContextBuffer buffer({c.back, c.ahead, Norm::window});
        for (std::int64_t frame = 10; frame < 15; ++frame) {
            const auto judged = buffer.push(window(frame));
            const auto& expected = c.judged[static_cast<std::size_t>(frame - 10)];
            ASSERT_EQ(judged.has_value(), expected.has_value()) << "push of " << frame;
            if (judged) {
                EXPECT_EQ(*judged, window(*expected));  // its own index, power and values
            }
        }
        EXPECT_EQ(frameIndices(buffer), c.heldAfter);
    }
}

TEST(RoviroContextBuffer, InputIsTheContextOverTheHeldWindows) {
    RoviroContextBuffer buffer({2, 1, Norm::levels});
    for (std::int64_t frame = 0; frame < 3; ++frame) {
        buffer.push(window(frame));
        EXPECT_TRUE(buffer.input().empty()) << "not full after " << frame + 1;
    }
    for (std::int64_t frame = 3; frame < 6; ++frame) {
        buffer.push(window(frame));
        std::vector<std::vector<double>> expected;
        for (std::int64_t held = frame - 3; held <= frame; ++held) {
            expected.push_back(window(held).logMels);
        }
        EXPECT_EQ(buffer.input(), buffer.context().input(expected));
        EXPECT_EQ(buffer.input().size(), 644U);
    }

    RoviroContextBuffer single({0, 0, Norm::stack});
    single.push(window(4));
    std::vector<float> standardised(160);
    RoviroFeatureExtractor::standardize(window(4).logMels, standardised);
    EXPECT_EQ(single.input(), standardised);
}

TEST(RoviroContextBuffer, AnUnusableWindowEmptiesEveryContextItBelongsTo) {
    RoviroContextBuffer buffer({2, 1, Norm::window});
    std::vector<bool> inputs;
    for (std::int64_t frame = 0; frame < 12; ++frame) {
        const auto judged = buffer.push(window(frame, frame != 5));
        if (judged) {
            inputs.push_back(!buffer.input().empty());
        }
    }
    // Pushes of frames 3…11 judge frames 2…10; the unusable frame 5 is held for exactly the
    // four pushes of frames 5, 6, 7 and 8.
    EXPECT_EQ(inputs, (std::vector<bool>{true, true, false, false, false, false, true, true, true}));
}

TEST(RoviroContextBuffer, ResetStartsOver) {
    RoviroContextBuffer buffer({2, 1, Norm::window});
    for (std::int64_t frame = 0; frame < 6; ++frame) {
        buffer.push(window(frame));
    }
    buffer.reset();
    EXPECT_TRUE(buffer.windows().empty());
    EXPECT_TRUE(buffer.input().empty());
    EXPECT_FALSE(buffer.push(window(100)).has_value());
    EXPECT_FALSE(buffer.push(window(101)).has_value());
    EXPECT_FALSE(buffer.push(window(102)).has_value());
    const auto judged = buffer.push(window(103));
    ASSERT_TRUE(judged.has_value());
    EXPECT_EQ(judged->frameIndex, 102);
    EXPECT_EQ(frameIndices(buffer), (std::vector<std::int64_t>{100, 101, 102, 103}));
}

}  // namespace
}  // namespace roviro_context_buffer_tests
}  // namespace burlix
