#include "BurlixCore/recognizer/ClipHarvest.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "Platform/UserDefaults.h"

namespace burlix {
namespace clip_harvest_tests {
namespace {

using Value = UserDefaults::Value;
constexpr double kInfinity = std::numeric_limits<double>::infinity();

TEST(ClipHarvest, KindsKeysAndConstants) {
    const auto kinds = allCases<ClipHarvest>();
    ASSERT_EQ(kinds.size(), 2u);
    EXPECT_EQ(kinds[0], ClipHarvest::background);
    EXPECT_EQ(kinds[1], ClipHarvest::speech);
    EXPECT_EQ(Harvest::label(ClipHarvest::background), "background");
    EXPECT_EQ(Harvest::label(ClipHarvest::speech), "speech");
    EXPECT_EQ(Harvest::sound(ClipHarvest::background), "background");
    EXPECT_EQ(Harvest::sound(ClipHarvest::speech), "speech-sample");
    EXPECT_EQ(fromRawValue<ClipHarvest>("speech"), ClipHarvest::speech);
    EXPECT_EQ(fromRawValue<ClipHarvest>("speech-sample"), std::nullopt);
    EXPECT_EQ(fromRawValue<ClipHarvest>("Background"), std::nullopt);

    const std::vector<std::string_view> keys(Harvest::allKeys().begin(), Harvest::allKeys().end());
    EXPECT_EQ(keys, (std::vector<std::string_view>{
                        "recordBackgroundSounds", "recordBackgroundSpacing", "recordBackgroundConfidence",
                        "recordBackgroundPower", "recordBackgroundGap", "recordSpeechSamples", "recordSpeechSpacing",
                        "recordSpeechConfidence", "recordSpeechPower", "recordSpeechGap"}));
    EXPECT_EQ(Harvest::enabledKey(ClipHarvest::speech), "recordSpeechSamples");
    EXPECT_EQ(Harvest::gapKey(ClipHarvest::background), "recordBackgroundGap");
    EXPECT_EQ(Harvest::nonCommandLabels(), (std::set<std::string, std::less<>>{"silence", "nothing", "background", "speech"}));
}

TEST(ClipHarvest, NothingStoredReadsAsTheDefaults) {
    const UserDefaults empty;
    EXPECT_EQ(Harvest::read(ClipHarvest::background, empty), (Harvest::Settings{false, 0, 0.4f, 100, 2}));
    EXPECT_EQ(Harvest::read(ClipHarvest::speech, empty), (Harvest::Settings{false, 0, 0.95f, 100, 2}));
}

TEST(ClipHarvest, StoredNumbersAreBroughtIntoRange) {
    struct Row {
        std::string_view key;
        Value stored;
        Harvest::Settings expected;
    };
    const Harvest::Settings base{false, 0, 0.4f, 100, 2};
    auto with = [&](auto change) {
        auto settings = base;
        change(settings);
        return settings;
    };
    using S = Harvest::Settings;
    const Row rows[] = {
        {"recordBackgroundSounds", Value(true), with([](S& s) { s.enabled = true; })},
        {"recordBackgroundSounds", Value(1), base},  // a number is not a Boolean
        {"recordBackgroundSpacing", Value(5000.0), with([](S& s) { s.spacingSeconds = 3600; })},
        {"recordBackgroundSpacing", Value(30), with([](S& s) { s.spacingSeconds = 30; })},
        {"recordBackgroundSpacing", Value(-1.0), base},
        {"recordBackgroundSpacing", Value(kInfinity), base},
        {"recordBackgroundSpacing", Value("10"), base},
        {"recordBackgroundGap", Value(10.0), with([](S& s) { s.gapSeconds = 4; })},  // at most capSeconds
        {"recordBackgroundGap", Value(0.2), with([](S& s) { s.gapSeconds = 0.2; })},
        {"recordBackgroundGap", Value(0.0), base},
        {"recordBackgroundGap", Value(-3.0), base},
        {"recordBackgroundConfidence", Value(1.5), with([](S& s) { s.confidence = 1; })},
        {"recordBackgroundConfidence", Value(-0.2), with([](S& s) { s.confidence = 0; })},
        {"recordBackgroundConfidence", Value(0.75), with([](S& s) { s.confidence = 0.75f; })},
        {"recordBackgroundConfidence", Value("high"), base},
        {"recordBackgroundConfidence", Value(true), with([](S& s) { s.confidence = 1; })},  // a Boolean counts as 1
        {"recordBackgroundConfidence", Value(-kInfinity), base},
        {"recordBackgroundPower", Value(5.0), with([](S& s) { s.power = 16; })},
        {"recordBackgroundPower", Value(9000), with([](S& s) { s.power = 5000; })},
        {"recordBackgroundPower", Value(1e300), with([](S& s) { s.power = 5000; })},
        {"recordBackgroundPower", Value(-3.0), base},
        {"recordBackgroundPower", Value(false), with([](S& s) { s.power = 16; })},
    };
    for (const auto& row : rows) {
        UserDefaults defaults;
        ASSERT_TRUE(defaults.set(row.key, row.stored).has_value());
        EXPECT_EQ(Harvest::read(ClipHarvest::background, defaults), row.expected) << row.key;
        // The other kind's keys are not touched.
        EXPECT_EQ(Harvest::read(ClipHarvest::speech, defaults), (Harvest::Settings{false, 0, 0.95f, 100, 2}));
    }
}

TEST(ClipHarvest, FrameCounts) {
    struct Row {
        double seconds;
        std::int64_t spacingFrames, gapFrames;
    };
    const Row rows[] = {
        {2, 133, 133},
        {0.2, 13, 13},
        {3600, 240000, 240000},
        {0, 0, 0},
        {-1, 0, 0},
        {1e300, 240000, 240000},
        {kInfinity, 240000, 240000},
        {std::numeric_limits<double>::quiet_NaN(), 0, 0},
    };
    for (const auto& row : rows) {
        Harvest::Settings settings;
        settings.spacingSeconds = row.seconds;
        settings.gapSeconds = row.seconds;
        EXPECT_EQ(settings.spacingFrames(), row.spacingFrames) << row.seconds;
        EXPECT_EQ(settings.gapFrames(), row.gapFrames) << row.seconds;
    }
}

TEST(ClipHarvest, TheCapIsReadFromTheStandardStoreOnEveryCall) {
    auto& standard = UserDefaults::standard();
    EXPECT_EQ(Harvest::capSeconds(), 4);
    EXPECT_EQ(Harvest::maximumFrames(), 267);
    const std::pair<Value, double> rows[] = {
        {Value(0.5), 1}, {Value(100), 30}, {Value(12.0), 12}, {Value("8"), 4}, {Value(kInfinity), 4}, {Value(true), 1},
    };
    for (const auto& [stored, cap] : rows) {
        ASSERT_TRUE(standard.set(Harvest::capKey, stored).has_value());
        EXPECT_EQ(Harvest::capSeconds(), cap);
    }
    ASSERT_TRUE(standard.set(Harvest::capKey, Value(30)).has_value());
    EXPECT_EQ(Harvest::maximumFrames(), 2000);
    UserDefaults defaults;
    ASSERT_TRUE(defaults.set("recordSpeechGap", Value(10.0)).has_value());
    EXPECT_EQ(Harvest::read(ClipHarvest::speech, defaults).gapSeconds, 10);

    EXPECT_EQ(Harvest::appleSpeechMaximum(), 0.5);
    ASSERT_TRUE(standard.set(Harvest::appleSpeechMaximumKey, Value(0.7)).has_value());
    EXPECT_EQ(Harvest::appleSpeechMaximum(), 0.7);
}

TEST(ClipHarvest, TheCacheChangesOnlyThroughReload) {
    auto& standard = UserDefaults::standard();
    ASSERT_TRUE(standard.set("recordSpeechSamples", Value(true)).has_value());
    // First use fills the cache from the standard store.
    EXPECT_TRUE(Harvest::current(ClipHarvest::speech).enabled);
    EXPECT_FALSE(Harvest::current(ClipHarvest::background).enabled);
    EXPECT_TRUE(Harvest::anyEnabled());

    ASSERT_TRUE(standard.set("recordSpeechSamples", Value(false)).has_value());
    EXPECT_TRUE(Harvest::current(ClipHarvest::speech).enabled);

    UserDefaults other;
    ASSERT_TRUE(other.set("recordBackgroundSounds", Value(true)).has_value());
    ASSERT_TRUE(other.set("recordBackgroundPower", Value(300)).has_value());
    Harvest::reload(other);
    EXPECT_EQ(Harvest::current(ClipHarvest::background), (Harvest::Settings{true, 0, 0.4f, 300, 2}));
    EXPECT_FALSE(Harvest::current(ClipHarvest::speech).enabled);
    EXPECT_TRUE(Harvest::anyEnabled());

    Harvest::reload(standard);
    EXPECT_FALSE(Harvest::anyEnabled());
}

}  // namespace
}  // namespace clip_harvest_tests
}  // namespace burlix
