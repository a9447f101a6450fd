#include "Burlix/clips/MicSiblingAlignment.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace burlix {
namespace mic_sibling_alignment_tests {
namespace {

constexpr double rate = 44'100;
constexpr std::int64_t margin = 13'230;  // 0.3 s

// A deterministic train of broadband clicks (decaying noise bursts) over faint noise, as mouth
// noises are: one clip of `count` samples.
std::vector<float> clip(std::size_t count) {
    std::vector<float> samples(count);
    std::uint32_t state = 99;
    for (std::size_t i = 0; i < count; ++i) {
        state = state * 1664525u + 1013904223u;
        const float noise = float(state >> 8) / 16777216.0f - 0.5f;
        samples[i] = noise * (0.05f + std::exp(-float(i % 5000) / 300.0f));
    }
    return samples;
}

// The sibling window: `margin` samples before the clip plus `delay`, the clip, `margin` after.
std::vector<float> siblingOf(const std::vector<float>& primary, std::int64_t delay, float gain = 0.5f) {
    std::vector<float> sibling(primary.size() + 2 * std::size_t(margin), 0.0f);
    for (std::size_t i = 0; i < primary.size(); ++i) {
        const std::size_t at = std::size_t(margin + delay) + i;
        if (at < sibling.size()) sibling[at] = gain * primary[i];
    }
    return sibling;
}

TEST(MicSiblingAlignment, FindsTheDelayOrFallsBackToTheClock) {
    const std::vector<float> primary = clip(44'100);
    const std::int64_t fiveMs = std::llround(0.005 * rate);  // 220.5 → 221 samples

    auto late = MicSiblingAlignment::align(primary, siblingOf(primary, fiveMs), margin, rate);
    EXPECT_TRUE(late.matched);
    EXPECT_TRUE(late.offset == margin + 220 || late.offset == margin + 221) << late.offset;
    EXPECT_GT(late.correlation, 0.99f);

    auto early = MicSiblingAlignment::align(primary, siblingOf(primary, -300), margin, rate);
    EXPECT_TRUE(early.matched);
    EXPECT_EQ(early.offset, margin - 300);

    // An inverted microphone correlates negatively; the match and its sign are kept.
    auto inverted = MicSiblingAlignment::align(primary, siblingOf(primary, 40, -0.5f), margin, rate);
    EXPECT_TRUE(inverted.matched);
    EXPECT_EQ(inverted.offset, margin + 40);
    EXPECT_LT(inverted.correlation, -0.99f);

    const MicSiblingAlignment::Result clock{margin, 0.0f, false};
    const std::vector<float> silence(primary.size() + 2 * margin, 0.0f);
    EXPECT_EQ(MicSiblingAlignment::align(primary, silence, margin, rate), clock) << "silence";
    EXPECT_EQ(MicSiblingAlignment::align(std::vector<float>(63, 0.5f), silence, margin, rate), clock) << "under 64";
    EXPECT_EQ(MicSiblingAlignment::align(primary, siblingOf(primary, 0), 0, rate), (MicSiblingAlignment::Result{0, 0, false}))
        << "no margin";
    EXPECT_EQ(MicSiblingAlignment::align(primary, std::vector<float>(1000, 0.1f), margin, rate), clock) << "short";
    EXPECT_EQ(MicSiblingAlignment::align(primary, siblingOf(primary, 0), margin, std::nan("")), clock) << "bad rate";

    // Unrelated noise keeps the clock's offset but reports its weak correlation.
    std::vector<float> other(primary.size() + 2 * margin);
    for (std::size_t i = 0; i < other.size(); ++i) other[i] = std::sin(float(i) * 0.013f) * 0.01f;
    auto weak = MicSiblingAlignment::align(primary, other, margin, rate);
    EXPECT_FALSE(weak.matched);
    EXPECT_EQ(weak.offset, margin);
    EXPECT_LT(std::fabs(weak.correlation), 0.3f);
}

TEST(MicSiblingAlignment, DecimatesWholeGroupsOfFour) {
    EXPECT_TRUE(MicSiblingAlignment::decimate(std::vector<float>{1, 2, 3}).empty());
    EXPECT_EQ(MicSiblingAlignment::decimate(std::vector<float>{1, 2, 3, 6, 4, 4, 4, 4, 9}),
              (std::vector<float>{3, 4}));
}

}  // namespace
}  // namespace mic_sibling_alignment_tests
}  // namespace burlix
