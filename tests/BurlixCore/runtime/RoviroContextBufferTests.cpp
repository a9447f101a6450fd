#include "BurlixCore/runtime/RoviroContextBuffer.h"

#include <cmath>
#include <cstddef>
#include <functional>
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

// Windows given by their samples have their log-mel values computed only when an input asks,
// and must then give exactly what windows pushed with their values give: at every position a
// window can hold when it is first needed (oldest, judged, newest), for windows that leave the
// buffer never computed, across an unusable window and a reset.
TEST(RoviroContextBuffer, WindowsPushedBySamplesGiveTheSameInputsAsWindowsPushedByValues) {
    const auto samples = [](std::int64_t frame) {
        std::vector<float> window(480);
        for (std::size_t i = 0; i < window.size(); ++i) {
            const double t = static_cast<double>(i);
            const double f = static_cast<double>(frame);
            window[i] = static_cast<float>((0.02 + 0.01 * static_cast<double>(frame % 5)) * std::sin((0.1 + 0.07 * f) * t) +
                                           0.003 * std::cos(2.3 * t + f));
        }
        if (frame == 6) window[100] = 1.0e32F;         // finite but unusable
        if (frame == 9) window.resize(479);             // too short: unusable
        return window;
    };
    struct Case {
        int back;
        int ahead;
        Norm norm;
    };
    const Case contexts[] = {
        {3, 2, Norm::levels}, {0, 0, Norm::window}, {0, 2, Norm::stack}, {3, 0, Norm::window}, {2, 1, Norm::levels},
    };
    struct Asking {
        const char* name;
        std::function<bool(std::int64_t)> asks;  // whether the input is asked for after this push
    };
    const Asking askings[] = {
        {"after every push", [](std::int64_t) { return true; }},
        {"after every fourth push", [](std::int64_t frame) { return frame % 4 == 3; }},
        {"only around the middle", [](std::int64_t frame) { return frame == 7 || frame == 8; }},
        {"only at the end", [](std::int64_t frame) { return frame == 19; }},
    };
    for (const auto& c : contexts) {
        for (const auto& asking : askings) {
            SCOPED_TRACE(testing::Message() << "back " << c.back << ", ahead " << c.ahead << ", asked " << asking.name);
            RoviroFeatureExtractor extractor;
            RoviroContextBuffer eager({c.back, c.ahead, c.norm});
            RoviroContextBuffer lazy({c.back, c.ahead, c.norm});
            for (std::int64_t frame = 0; frame < 20; ++frame) {
                if (frame == 14) {
                    eager.reset();
                    lazy.reset();
                }
                const auto window = samples(frame);
                const float power = static_cast<float>(frame) * 3.0F;
                const auto byValues = eager.push({frame, power, extractor.logMels(window)});
                const auto bySamples = lazy.pushSamples(frame, power, window);
                ASSERT_EQ(bySamples.has_value(), byValues.has_value()) << "push of " << frame;
                if (bySamples) {
                    EXPECT_EQ(*bySamples, (RoviroContextBuffer::Judged{byValues->frameIndex, byValues->power}));
                }
                if (asking.asks(frame)) {
                    EXPECT_EQ(lazy.input(extractor), eager.input()) << "after the push of " << frame;
                }
            }
            EXPECT_EQ(lazy.windows(extractor), eager.windows());
            EXPECT_EQ(lazy.input(extractor), eager.input());
        }
    }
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
