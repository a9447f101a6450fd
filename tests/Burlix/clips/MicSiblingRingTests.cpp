#include "Burlix/clips/MicSiblingRing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace burlix {
namespace mic_sibling_ring_tests {
namespace {

constexpr double rate = 1000;  // a small rate keeps sample arithmetic readable
constexpr double T = 100;      // the clip's end, seconds of uptime

// Feeds the ring chunks of `chunk` samples whose values are their own uptime in milliseconds,
// covering [from, to).
void feed(MicSiblingRing& ring, double from, double to, std::size_t chunk = 100) {
    std::vector<float> samples(chunk);
    for (double start = from; start + 1e-9 < to; start += double(chunk) / rate) {
        for (std::size_t i = 0; i < chunk; ++i) samples[i] = float(std::round((start + double(i) / rate) * 1000));
        ring.append(samples, start + double(chunk) / rate);
    }
}

TEST(MicSiblingRing, WindowsAroundAOneSecondClip) {
    struct Case {
        const char* name;
        double audioFrom;
        double audioTo;
        bool expectWindow;
        bool incomplete;
        double firstAudioAt;  // the window's first non-zero sample lies here (uptime)
    };
    const Case cases[] = {
        {"covers all of it", T - 5, T + 1, true, false, T - 1.3},
        {"opened at T - 0.5", T - 0.5, T + 1, true, true, T - 0.5},
        {"still recording at T", T - 5, T, true, true, T - 1.3},
        {"ended before T - 1.3", T - 5, T - 1.4, false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MicSiblingRing ring(rate, 16);
        feed(ring, c.audioFrom, c.audioTo);
        auto window = ring.checkpointWindow(T - 1.3, T + 0.3);
        ASSERT_EQ(window.has_value(), c.expectWindow);
        if (!window) continue;
        ASSERT_EQ(window->samples.size(), 1600u) << "1.6 s of the ring's rate";
        EXPECT_EQ(window->incomplete, c.incomplete);
        const auto first = std::size_t(std::llround((c.firstAudioAt - (T - 1.3)) * rate));
        for (std::size_t i = 0; i < first; ++i) ASSERT_EQ(window->samples[i], 0.0f) << i;
        EXPECT_EQ(window->samples[first], float(std::round(c.firstAudioAt * 1000)));
        // Audio is in time order where there is some.
        const std::size_t lastFed = std::min<std::size_t>(1600, std::size_t(std::llround((c.audioTo - (T - 1.3)) * rate)));
        EXPECT_EQ(window->samples[lastFed - 1], float(std::round((T - 1.3) * 1000)) + float(lastFed - 1));
    }
}

TEST(MicSiblingRing, AGapStartsANewValidRangeSoAWindowNeverJoinsAudioAcrossIt) {
    MicSiblingRing ring(rate, 16);
    feed(ring, T - 3, T - 1);
    // The next chunk ends 0.1 s (its own length) + 0.5 s later: 0.5 s were lost.
    feed(ring, T - 0.5, T + 1);
    auto window = ring.checkpointWindow(T - 1.3, T + 0.3);
    ASSERT_TRUE(window);
    EXPECT_TRUE(window->incomplete);
    // Audio before the gap is never read; what is read is the audio after it.
    for (std::size_t i = 0; i < 800; ++i) ASSERT_EQ(window->samples[i], 0.0f) << i;
    EXPECT_EQ(window->samples[800], float(std::round((T - 0.5) * 1000)));

    // A late chunk within its own duration plus 0.25 s is no gap.
    MicSiblingRing steady(rate, 16);
    feed(steady, T - 3, T - 1);
    feed(steady, T - 1 + 0.2, T + 1);
    auto joined = steady.checkpointWindow(T - 1.3, T + 0.3);
    ASSERT_TRUE(joined);
    EXPECT_FALSE(joined->incomplete);
}

TEST(MicSiblingRing, KeepsOnlyItsCapacityAndRefusesWindowsItCannotAnswer) {
    MicSiblingRing ring(rate, 2.5);  // 2,500 samples: from T - 1.5 once fed up to T + 1
    EXPECT_EQ(ring.capacity(), 2500u);
    EXPECT_FALSE(ring.checkpointWindow(T - 1, T)) << "no audio yet";
    feed(ring, T - 10, T + 1);
    auto window = ring.checkpointWindow(T - 1.3, T + 0.3);
    ASSERT_TRUE(window);
    EXPECT_FALSE(window->incomplete);
    EXPECT_EQ(window->samples.front(), float(std::round((T - 1.3) * 1000)));
    auto tooOld = ring.checkpointWindow(T - 1.6, T);
    ASSERT_TRUE(tooOld);
    EXPECT_TRUE(tooOld->incomplete) << "reaches before the oldest kept sample";
    EXPECT_EQ(tooOld->samples.front(), 0.0f);

    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_FALSE(ring.checkpointWindow(T, T));
    EXPECT_FALSE(ring.checkpointWindow(T, T - 1));
    EXPECT_FALSE(ring.checkpointWindow(nan, T));
    EXPECT_FALSE(ring.checkpointWindow(T - 1, inf));
    EXPECT_FALSE(ring.checkpointWindow(-inf, T));

    // A chunk larger than the ring keeps its newest samples; an empty one changes nothing.
    MicSiblingRing small(rate, 0.05);  // 50 samples
    std::vector<float> big(120);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = float(i);
    small.append(big, 1.0);
    small.append({}, 50.0);
    auto tail = small.checkpointWindow(1.0 - 0.05, 1.0);
    ASSERT_TRUE(tail);
    EXPECT_FALSE(tail->incomplete);
    EXPECT_EQ(tail->samples.front(), 70.0f);
    EXPECT_EQ(tail->samples.back(), 119.0f);
    EXPECT_EQ(MicSiblingRing(0, 16).capacity(), 1u);
}

}  // namespace
}  // namespace mic_sibling_ring_tests
}  // namespace burlix
