// Clock readings of the trigger-log service: one round trip into a reading, the kept list and
// its median, and the JSON form a line carries.
#include "BurlixCore/telemetry/ClockReadings.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Platform/Clock.h"
#include "Platform/Json.h"
#include "Platform/Text.h"

namespace burlix {
namespace clock_readings_tests {
namespace {

using Date = std::chrono::system_clock::time_point;

Date at(const char* text) {
    return *text::parseISO8601(text, text::FractionalSeconds::included);
}

ClockOffset reading(double offsetMs, double rttMs = 10) {
    return ClockOffset{ClockOffset::measuredSource, offsetMs, rttMs, "2026-03-01T10:00:00.000Z"};
}

TEST(ClockReadings, ARoundTripGivesOffsetFromItsMiddleAndRoundTripTime) {
    struct Case {
        const char* server;
        double offsetMs;
    };
    const Case cases[] = {
        {"2026-03-01T10:00:00.500Z", 400},   // ahead of the local clock
        {"2026-03-01T09:59:59.000Z", -1100}, // behind it
    };
    for (const auto& c : cases) {
        ClockReadings readings;
        const ClockOffset measured = readings.measure(at(c.server), at("2026-03-01T10:00:00.000Z"), 0.2);
        EXPECT_EQ(measured.source, "lorn-rtt");
        EXPECT_NEAR(*measured.offsetMs, c.offsetMs, 1e-6) << c.server;
        EXPECT_NEAR(*measured.rttMs, 200, 1e-6);
        EXPECT_EQ(measured.measuredAt, "2026-03-01T10:00:00.200Z");
        ASSERT_EQ(readings.samples.size(), 1u);
    }
}

TEST(ClockReadings, TheListKeepsTheLatestFifteen) {
    ClockReadings readings;
    const Date sent = at("2026-03-01T10:00:00.000Z");
    for (int index = 1; index <= 16; ++index) {
        readings.measure(sent + std::chrono::milliseconds(index), sent, 0);
    }
    ASSERT_EQ(readings.samples.size(), 15u);
    EXPECT_NEAR(*readings.samples.front().offsetMs, 2, 1e-6);
    EXPECT_NEAR(*readings.samples.back().offsetMs, 16, 1e-6);
}

TEST(ClockReadings, TheMedianIsTheWholeReadingWithTheMiddleOffset) {
    struct Case {
        std::vector<ClockOffset> samples;
        double offsetMs;
        double rttMs;
    };
    const Case cases[] = {
        {{reading(5), reading(1), reading(3)}, 3, 10},
        {{reading(5), reading(1), reading(3), reading(7)}, 5, 10},            // the upper of the middle two
        {{reading(2, 30), reading(2, 40), reading(9), reading(1)}, 2, 40},    // equal offsets keep measuring order
    };
    for (const auto& c : cases) {
        const ClockOffset median = ClockReadings{c.samples}.median();
        EXPECT_EQ(median.offsetMs, c.offsetMs);
        EXPECT_EQ(median.rttMs, c.rttMs);
    }
}

TEST(ClockReadings, NoReadingsGiveThePlaceholderWrittenWithANullOffset) {
    const ClockOffset median = ClockReadings{}.median();
    EXPECT_EQ(median.source, "system");
    EXPECT_EQ(json::compact(median.toJSON()).value(), R"({"offsetMs":null,"source":"system"})");
    EXPECT_EQ(json::compact(reading(-240, 12.5).toJSON()).value(),
              R"({"measuredAt":"2026-03-01T10:00:00.000Z","offsetMs":-240,"rttMs":12.5,"source":"lorn-rtt"})");
}

TEST(ClockOffset, TimestampsAreAlwaysTwentyFourCharacters) {
    for (const char* text : {"1700-01-01T00:00:00.000Z", "2026-03-01T09:15:02.250Z", "2262-01-01T23:59:59.999Z"}) {
        EXPECT_EQ(ClockOffset::timestamp(at(text)), text);
    }
}

}  // namespace
}  // namespace clock_readings_tests
}  // namespace burlix
