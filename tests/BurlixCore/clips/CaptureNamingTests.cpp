#include "BurlixCore/clips/CaptureNaming.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>
#include "tests/support/LocalZone.h"

namespace burlix {
namespace capture_naming_tests {
namespace {

// 2024-01-05 at the given UTC time.
text::Date utc(int hour, int minute, int second) {
    using namespace std::chrono;
    return sys_days{year{2024} / January / 5} + hours{hour} + minutes{minute} + seconds{second};
}

TEST(CaptureNaming, ClipNamesUseTheLocalTwelveHourClock) {
    const test::LocalZone zone("EST5");  // five hours behind UTC, no summer time
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float infinity = std::numeric_limits<float>::infinity();
    struct Case {
        std::string sound;
        text::Date at;
        std::optional<float> confidence;
        bool korvath;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"pop", utc(5, 5, 9), 0.975f, false, "12.05.09am pop 97.5%"},
        {"pop", utc(17, 0, 0), std::nullopt, true, "12.00.00pm pop korvath"},
        {"horse_call", utc(16, 59, 3), 0.9999f, true, "11.59.03am horse call 99.98%"},
        {"pop", utc(14, 0, 0), nan, true, "9.00.00am pop korvath"},
        {"pop", utc(14, 0, 0), infinity, false, "9.00.00am pop"},
        {"missed", utc(21, 15, 20), std::nullopt, false, "4.15.20pm missed"},
        {"a_b_c", utc(20, 7, 42), std::nullopt, false, "3.07.42pm a b c"},
        {"_x_", utc(20, 7, 42), std::nullopt, false, "3.07.42pm  x "},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CaptureNaming::clipName(c.sound, c.at, c.confidence, c.korvath), c.expected);
    }
}

TEST(CaptureNaming, PercentTextTruncatesAndWidensOnlyNearOneHundred) {
    struct Case {
        float confidence;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {0.5f, "50.0%"},     {0.975f, "97.5%"},
        // The widened float 0.97299999… truncates, it is not rounded.
        {0.973f, "97.2%"},
        {1.0f, "100.0%"},    {0.9999f, "99.98%"},
        {0.999f, "99.90%"},  {0.99999994f, "99.9999%"}, {0.0f, "0.0%"}, {0.12399f, "12.3%"},
        {0.9995f, "99.94%"},
    };
    for (const Case& c : cases) EXPECT_EQ(CaptureNaming::percentText(c.confidence), c.expected) << c.confidence;
}

TEST(CaptureNaming, ShadowSoundFoldersEscapeEveryOtherByte) {
    struct Case {
        std::string label;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"", "%empty"},
        {"horse_call-2B", "horse_call-2B"},
        {"a b", "a%20b"},
        {"../x", "%2E%2E%2Fx"},
        {"é", "%C3%A9"},
        {"50%", "50%25"},
    };
    for (const Case& c : cases) EXPECT_EQ(CaptureNaming::shadowSoundFolder(c.label), c.expected) << c.label;
}

}  // namespace
}  // namespace capture_naming_tests
}  // namespace burlix
