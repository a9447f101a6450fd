#include "BurlixCore/recognizer/PartnerLookback.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/UserDefaults.h"
#include "BurlixCore/support/RecordCoding.h"

namespace burlix {
namespace partner_lookback_tests {
namespace {

using Settings = PartnerLookbackSettings;
using Frame = PartnerLookback::Frame;
using Partner = PartnerLookback::Partner;
using Report = PartnerLookback::Report;
using Direction = Settings::Direction;
using PowerMode = Settings::PowerMode;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::int64_t kCall = 100;
constexpr float kGate = 200;

// Notes frames first...last of one kind, with `special` frames replacing some of them.
std::vector<Report> noteFrames(PartnerLookback& lookback, std::int64_t first, std::int64_t last,
                               const std::vector<Frame>& special = {}, std::optional<std::int64_t> callAt = kCall) {
    std::vector<Report> reports;
    for (std::int64_t index = first; index <= last; ++index) {
        Frame frame{index, 0.1f, 300, true};
        for (const Frame& s : special) {
            if (s.index == index) frame = s;
        }
        auto due = lookback.note(frame, callAt == index ? std::optional<float>(kGate) : std::nullopt);
        reports.insert(reports.end(), due.begin(), due.end());
    }
    return reports;
}

Partner partnerAt(std::int64_t index, float score, float power, bool eligible = true) {
    return Partner{static_cast<double>(index - kCall) * PartnerLookback::frameSeconds, score, power, eligible};
}

TEST(PartnerLookback, ACallIsReportedOnceItsWindowHasPassed) {
    PartnerLookback lookback;
    EXPECT_TRUE(noteFrames(lookback, 60, 116).empty());
    const auto reports = noteFrames(lookback, 117, 140);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].frameIndex, kCall);
    EXPECT_EQ(reports[0].gate, kGate);
    EXPECT_TRUE(lookback.tracked().empty());
    // At most 2 × 17 + 4 frames are kept.
    EXPECT_EQ(lookback.frames().size(), 38u);
    EXPECT_EQ(lookback.frames().front().index, 103);
}

TEST(PartnerLookback, WindowSpansOneHundredTo250Milliseconds) {
    // One loud frame at a time: the report's best frame on its side is that frame exactly when it
    // lies in the window (frames 84...93 and 107...116 around a call at 100).
    for (std::int64_t index = 80; index <= 117; ++index) {
        SCOPED_TRACE(index);
        PartnerLookback lookback;
        noteFrames(lookback, 80, 117, {{index, 0.9f, 300, true}}, std::nullopt);
        const Report report = lookback.report(kCall, kGate);
        const bool inWindow = (index >= 84 && index <= 93) || (index >= 107 && index <= 116);
        const auto& best = index < kCall ? report.bestBefore : report.bestAfter;
        EXPECT_EQ(best && best->score == 0.9f, inWindow);
    }
}

TEST(PartnerLookback, ChoosesPartnersOnEachSide) {
    struct Case {
        const char* name;
        Settings settings;
        std::vector<Frame> frames;  // the others score 0.1 at power 300
        std::optional<Partner> before, after, bestBefore, bestAfter;
    };
    Settings absolute;
    absolute.powerMode = PowerMode::absolute;
    absolute.minPower = 150;
    Settings beforeOnly;
    beforeOnly.direction = Direction::before;
    Settings afterOnly;
    afterOnly.direction = Direction::after;
    const auto weak = [](std::int64_t index) { return partnerAt(index, 0.1f, 300); };

    // Every other frame scores 0.1, below the default minimum score: never a partner.
    const std::optional<Partner> none;
    const Case cases[] = {
        {"a frame at 0.6 and power 120 qualifies against half the gate",
         {},
         {{107, 0.6f, 120, true}},
         none, partnerAt(107, 0.6f, 120), weak(84), partnerAt(107, 0.6f, 120)},
        {"at power 90 it is only the best frame", {}, {{107, 0.6f, 90, true}}, none, none, weak(84),
         partnerAt(107, 0.6f, 90)},
        {"an ineligible frame is only the best frame", {}, {{90, 0.8f, 300, false}}, none, none,
         partnerAt(90, 0.8f, 300, false), weak(107)},
        {"of equal scores the older frame wins",
         {},
         {{86, 0.7f, 300, true}, {91, 0.7f, 300, true}, {109, 0.7f, 300, true}, {113, 0.7f, 300, true}},
         partnerAt(86, 0.7f, 300), partnerAt(109, 0.7f, 300), partnerAt(86, 0.7f, 300), partnerAt(109, 0.7f, 300)},
        {"the higher score wins on a side", {}, {{86, 0.6f, 300, true}, {91, 0.7f, 300, true}},
         partnerAt(91, 0.7f, 300), none, partnerAt(91, 0.7f, 300), weak(107)},
        {"absolute power mode ignores the gate", absolute, {{88, 0.9f, 140, true}, {110, 0.9f, 150, true}}, none,
         partnerAt(110, 0.9f, 150), partnerAt(88, 0.9f, 140), partnerAt(110, 0.9f, 150)},
        {"direction before", beforeOnly, {{90, 0.9f, 300, true}, {110, 0.9f, 300, true}}, partnerAt(90, 0.9f, 300),
         none, partnerAt(90, 0.9f, 300), partnerAt(110, 0.9f, 300)},
        {"direction after", afterOnly, {{90, 0.9f, 300, true}, {110, 0.9f, 300, true}}, none,
         partnerAt(110, 0.9f, 300), partnerAt(90, 0.9f, 300), partnerAt(110, 0.9f, 300)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PartnerLookback lookback(c.settings);
        const auto reports = noteFrames(lookback, 80, 117, c.frames);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].before, c.before);
        EXPECT_EQ(reports[0].after, c.after);
        EXPECT_EQ(reports[0].bestBefore, c.bestBefore);
        EXPECT_EQ(reports[0].bestAfter, c.bestAfter);
    }
}

TEST(PartnerLookback, ReportPartnerPrefersTheHigherScore) {
    const Partner before = partnerAt(90, 0.7f, 300);
    const Partner after = partnerAt(110, 0.8f, 300);
    const Partner equalAfter = partnerAt(110, 0.7f, 300);
    struct Case {
        std::optional<Partner> before, after, expected;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt},
        {before, std::nullopt, before},
        {std::nullopt, after, after},
        {before, after, after},
        {before, equalAfter, before},
    };
    for (const Case& c : cases) {
        Report report;
        report.before = c.before;
        report.after = c.after;
        EXPECT_EQ(report.partner(), c.expected);
    }
}

TEST(PartnerLookback, PartnerJSONRoundsTheOffset) {
    const auto json = partnerAt(93, 0.6f, 120).logJSON();
    EXPECT_EQ(json["offsetMs"].get<double>(), -105.0);
    EXPECT_EQ(json["score"].get<double>(), static_cast<double>(0.6f));
    EXPECT_EQ(json["power"].get<double>(), 120.0);
    EXPECT_EQ(json["eligible"].get<bool>(), true);
    EXPECT_EQ(partnerAt(107, 0.6f, 120).logJSON()["offsetMs"].get<double>(), 105.0);
}

TEST(PartnerLookback, UnusableSettingsAreSanitisedWhereSet) {
    // A separation that is not a number never reaches the frame arithmetic: it takes its default.
    Settings broken;
    broken.maxSeparationMs = kNaN;
    broken.minSeparationMs = 1e300;
    PartnerLookback lookback(broken);
    EXPECT_EQ(lookback.settings().maxSeparationMs, 250);
    EXPECT_EQ(lookback.settings().minSeparationMs, 240);
    EXPECT_EQ(noteFrames(lookback, 90, 117).size(), 1u);

    // Narrowing the window keeps the history and trims it on the next frame.
    Settings narrow;
    narrow.maxSeparationMs = 100;
    lookback.setSettings(narrow);
    EXPECT_EQ(lookback.settings().minSeparationMs, 90);
    EXPECT_EQ(lookback.frames().size(), 28u);
    lookback.note({118, 0.1f, 300, true}, std::nullopt);
    EXPECT_EQ(lookback.frames().size(), 18u);  // 2 × 7 + 4
}

TEST(PartnerLookbackSettings, Sanitized) {
    struct Case {
        const char* name;
        Settings given;
        Settings expected;
    };
    const auto s = [](float score, float fraction, float power, double minMs, double maxMs) {
        Settings settings;
        settings.minScore = score;
        settings.minPowerFraction = fraction;
        settings.minPower = power;
        settings.minSeparationMs = minMs;
        settings.maxSeparationMs = maxMs;
        return settings;
    };
    const float nanf = std::numeric_limits<float>::quiet_NaN();
    const float inff = std::numeric_limits<float>::infinity();
    const Case cases[] = {
        {"defaults stay", s(0.5f, 0.5f, 75, 100, 250), s(0.5f, 0.5f, 75, 100, 250)},
        {"NaN score, separations out of range", s(nanf, 0.5f, 75, 10, 400), s(0.5f, 0.5f, 75, 30, 250)},
        {"values clamped", s(0.01f, 2, 9000, 500, 50), s(0.05f, 1, 5000, 240, 250)},
        {"infinite values take defaults", s(inff, -inff, inff, kNaN, kNaN), s(0.5f, 0.5f, 75, 100, 250)},
        {"power below its range", s(0.5f, 0.5f, 0, 100, 250), s(0.5f, 0.5f, 1, 100, 250)},
        {"equal separations leave whole frames", s(0.5f, 0.5f, 75, 100, 100), s(0.5f, 0.5f, 75, 90, 100)},
        {"the maximum follows a larger minimum", s(0.5f, 0.5f, 75, 200, 150), s(0.5f, 0.5f, 75, 195, 200)},
        {"a whole number of frames stays", s(0.5f, 0.5f, 75, 240, 240), s(0.5f, 0.5f, 75, 240, 240)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.given.sanitized(), c.expected);
    }
    Settings modes;
    modes.powerMode = PowerMode::absolute;
    modes.direction = Direction::after;
    EXPECT_EQ(modes.sanitized().powerMode, PowerMode::absolute);
    EXPECT_EQ(modes.sanitized().direction, Direction::after);
}

TEST(PartnerLookbackSettings, JSONCodingAndLoading) {
    Settings settings;
    settings.minScore = 0.7f;
    settings.powerMode = PowerMode::absolute;
    settings.direction = Direction::before;
    settings.minSeparationMs = 60;
    const auto json = settings.toJSON();
    EXPECT_EQ(json["powerMode"], "absolute");
    EXPECT_EQ(json["direction"], "before");
    EXPECT_EQ(test::keysOf(json).size(), 7u);
    auto decoded = test::throughJSON(settings);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, settings);

    struct Case {
        const char* text;
        std::optional<Settings> expected;
    };
    Settings after;
    after.direction = Direction::after;
    const Case cases[] = {
        {R"({})", Settings{}},
        {R"({"direction":"after"})", after},
        {R"({"direction":null,"maxSeparationMs":null,"other":1})", Settings{}},
        {R"({"direction":"After"})", std::nullopt},
        {R"({"direction":"sideways"})", std::nullopt},
        {R"({"powerMode":"fixed"})", std::nullopt},
        {R"({"minScore":"0.5"})", std::nullopt},
        {R"({"minSeparationMs":true})", std::nullopt},
        {R"([])", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto result = Settings::fromJSON(test::parseJSON(c.text));
        EXPECT_EQ(result.has_value(), c.expected.has_value());
        if (result && c.expected) {
            EXPECT_EQ(*result, *c.expected);
        }

        // What the user defaults hold is decoded and sanitised, or replaced by the defaults.
        UserDefaults defaults;
        const std::string text = c.text;
        ASSERT_TRUE(defaults.set(Settings::defaultsKey, UserDefaults::Value::Data(text.begin(), text.end())));
        EXPECT_EQ(Settings::load(defaults), c.expected.value_or(Settings{}));
    }

    UserDefaults defaults;
    EXPECT_EQ(Settings::load(defaults), Settings{});
    const std::string outOfRange = R"({"minScore":3,"maxSeparationMs":10})";
    ASSERT_TRUE(defaults.set(Settings::defaultsKey, UserDefaults::Value::Data(outOfRange.begin(), outOfRange.end())));
    EXPECT_EQ(Settings::load(defaults).minScore, 1.0f);
    EXPECT_EQ(Settings::load(defaults).maxSeparationMs, 100);
    ASSERT_TRUE(defaults.set(Settings::defaultsKey, "not data"));
    EXPECT_EQ(Settings::load(defaults), Settings{});
}

TEST(PartnerLookbackSettings, LogJSONAndEnumerations) {
    Settings settings;
    auto json = settings.logJSON(300.0f);
    EXPECT_EQ(json["partnerPower"].get<double>(), 150.0);
    EXPECT_EQ(json["minScore"].get<double>(), 0.5);
    EXPECT_EQ(json["powerMode"], "fraction");
    EXPECT_FALSE(settings.logJSON().contains("partnerPower"));
    settings.powerMode = PowerMode::absolute;
    EXPECT_EQ(settings.logJSON(300.0f)["partnerPower"].get<double>(), 75.0);

    EXPECT_EQ(title(PowerMode::fraction), "× gate");
    EXPECT_EQ(title(PowerMode::absolute), "Power");
    EXPECT_EQ(title(Direction::before), "Before");
    EXPECT_EQ(allCases<Direction>().size(), 3u);
    EXPECT_EQ(allCases<PowerMode>()[0], PowerMode::fraction);
    EXPECT_EQ(fromRawValue<Direction>("both"), Direction::both);
    EXPECT_FALSE(fromRawValue<Direction>("Both"));

    const std::pair<Direction, std::vector<bool>> sides[] = {
        {Direction::both, {true, true, true}},
        {Direction::before, {true, false, false}},
        {Direction::after, {false, false, true}},
    };
    for (const auto& [direction, expected] : sides) {
        EXPECT_EQ((std::vector<bool>{allows(direction, -0.1), allows(direction, 0), allows(direction, 0.1)}), expected);
    }
    EXPECT_DOUBLE_EQ(settings.settleDelay(), 0.5);
}

// Intervals asked of the overlap tests, and their answers.
struct OverlapProbe {
    std::vector<std::pair<double, double>> asked;
    bool answer = false;
    PlaybackSafePartnerProbe::IntervalTest test() {
        return [this](double start, double end) {
            asked.emplace_back(start, end);
            return answer;
        };
    }
};

TEST(PlaybackSafePartnerProbe, PlaybackEmptiesTheHistory) {
    PlaybackSafePartnerProbe probe;
    OverlapProbe playback, recorder;
    const auto note = [&](std::int64_t index, std::optional<float> call, std::uint64_t generation = 1) {
        return probe.note({index, 0.9f, 300, true}, call, 10.0 + index * 0.015, std::nullopt, false, generation,
                          playback.test(), recorder.test());
    };
    for (std::int64_t index = 90; index <= 100; ++index) note(index, index == 100 ? std::optional(kGate) : std::nullopt);
    EXPECT_EQ(probe.probe().tracked().size(), 1u);
    EXPECT_EQ(probe.generation(), 1u);

    // A frame overlapping playback drops the pending call and is not kept itself.
    playback.answer = true;
    EXPECT_TRUE(note(101, std::nullopt).empty());
    EXPECT_TRUE(probe.probe().frames().empty());
    EXPECT_TRUE(probe.probe().tracked().empty());
    playback.answer = false;
    for (std::int64_t index = 102; index <= 140; ++index) EXPECT_TRUE(note(index, std::nullopt).empty());

    // A new playback generation empties the history too.
    note(141, kGate);
    EXPECT_EQ(probe.probe().tracked().size(), 1u);
    note(142, std::nullopt, 2);
    EXPECT_EQ(probe.generation(), 2u);
    EXPECT_TRUE(probe.probe().tracked().empty());
    EXPECT_EQ(probe.probe().frames().size(), 1u);
}

TEST(PlaybackSafePartnerProbe, RecordingMakesFramesIneligible) {
    PlaybackSafePartnerProbe probe;
    OverlapProbe playback, recorder;
    const RoviroModelContext context{2, 1, RoviroModelContext::Norm::window};

    // The interval asked is the audio the model looked at, 30 ms wider before it.
    recorder.answer = true;
    probe.note({100, 0.9f, 300, true}, kGate, 10.0, context, false, 0, playback.test(), recorder.test());
    ASSERT_EQ(recorder.asked.size(), 1u);
    EXPECT_DOUBLE_EQ(recorder.asked[0].first, 10.0 - 2 * 0.015 - 0.03);
    EXPECT_DOUBLE_EQ(recorder.asked[0].second, 10.0 + 0.015);
    EXPECT_EQ(playback.asked, recorder.asked);
    // A busy recorder: the frame is kept but cannot be a partner, and the call is not tracked.
    EXPECT_TRUE(probe.probe().tracked().empty());
    ASSERT_EQ(probe.probe().frames().size(), 1u);
    EXPECT_FALSE(probe.probe().frames()[0].eligible);

    // While recording, the recorder's intervals are not asked; without a time only `recording` counts.
    recorder.asked.clear();
    probe.note({101, 0.9f, 300, true}, kGate, 10.015, context, true, 0, playback.test(), recorder.test());
    EXPECT_TRUE(recorder.asked.empty());
    probe.note({102, 0.9f, 300, true}, kGate, std::nullopt, context, false, 0, playback.test(), recorder.test());
    EXPECT_TRUE(recorder.asked.empty());
    EXPECT_TRUE(probe.probe().frames().back().eligible);
    EXPECT_EQ(probe.probe().tracked().size(), 1u);
}

TEST(PlaybackSafePartnerProbe, DefaultHookNotesAsIfNothingPlays) {
    PlaybackSafePartnerProbe probe;
    std::vector<Report> reports;
    for (std::int64_t index = 80; index <= 117; ++index) {
        auto due = PlaybackSafePartnerProbe::noteLive(probe, {index, index == 110 ? 0.8f : 0.1f, 300, true},
                                                      index == kCall ? std::optional(kGate) : std::nullopt,
                                                      index * 0.015, std::nullopt);
        reports.insert(reports.end(), due.begin(), due.end());
    }
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].partner(), partnerAt(110, 0.8f, 300));

    probe.reset();
    EXPECT_FALSE(probe.generation());
    EXPECT_TRUE(probe.probe().frames().empty());
}

}  // namespace
}  // namespace partner_lookback_tests
}  // namespace burlix
