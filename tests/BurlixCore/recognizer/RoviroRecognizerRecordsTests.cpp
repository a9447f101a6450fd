#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "BurlixCore/recognizer/PopEventSource.h"
#include "BurlixCore/recognizer/RoviroBlockerSpan.h"
#include "BurlixCore/recognizer/RoviroDetection.h"
#include "BurlixCore/sound/RoviroRecognizerSettings.h"
#include "BurlixCore/recognizer/RoviroRecognizerStats.h"
#include "BurlixCore/recognizer/RoviroSoundActivity.h"
#include "BurlixCore/support/RecordCoding.h"

namespace burlix {
namespace roviro_recognizer_records_tests {
namespace {

TEST(RoviroRecognizerSettings, DefaultsPerModelChoice) {
    const RoviroRecognizerSettings standard{0.93f, 150, 0.97f, 50, 0.12, 0.3, 0.3, 0.2, std::nullopt};
    const RoviroRecognizerSettings other{0.98f, 150, 0.965f, 150, 0.12, 0.3, 0.3, 0.2, std::nullopt};
    EXPECT_EQ(RoviroRecognizerSettings::defaults(), standard);
    for (auto choice : allCases<RoviroModelChoice>()) {
        const auto& expected = choice == RoviroModelChoice::standard ? standard : other;
        EXPECT_EQ(RoviroRecognizerSettings::defaults(choice), expected) << rawValue(choice);
    }
}

TEST(RoviroRecognizerSettings, Coding) {
    const auto defaults = RoviroRecognizerSettings::defaults();
    EXPECT_EQ(test::keysOf(defaults.toJSON()),
              (std::vector<std::string>{"cluckCooldownSeconds", "cluckPowerThreshold", "cluckProbabilityThreshold",
                                        "cluckSuppressesPopSeconds", "popCooldownSeconds", "popPowerThreshold",
                                        "popProbabilityThreshold", "popSuppressesCluckSeconds"}));
    auto withRecall = RoviroRecognizerSettings::defaults(RoviroModelChoice::guttural);
    withRecall.popTargetRecall = 0.9f;
    for (const auto& settings : {defaults, withRecall}) EXPECT_EQ(test::throughJSON(settings), settings);

    auto json = defaults.toJSON();
    json["popTargetRecall"] = nullptr;
    json["unknown"] = "x";
    EXPECT_EQ(RoviroRecognizerSettings::fromJSON(json), defaults);
    for (const char* key : {"popCooldownSeconds", "popProbabilityThreshold", "cluckSuppressesPopSeconds"}) {
        auto missing = defaults.toJSON();
        missing.erase(key);
        EXPECT_FALSE(RoviroRecognizerSettings::fromJSON(missing).has_value()) << key;
        auto wrongType = defaults.toJSON();
        wrongType[key] = true;
        EXPECT_FALSE(RoviroRecognizerSettings::fromJSON(wrongType).has_value()) << key;
    }
}

TEST(RoviroRecognizerStats, RecordsAddUpAndTheFloorIsTheLatest) {
    RoviroRecognizerStats stats;
    stats.record(10, 4, 20);
    stats.record(5, 5, 25);
    EXPECT_EQ(stats.snapshot(), (RoviroRecognizerStats::Snapshot{15, 9, 25}));
    EXPECT_EQ(&RoviroRecognizerStats::shared(), &RoviroRecognizerStats::shared());
}

TEST(RoviroRecognizerStats, ConcurrentRecordsAreNeverLost) {
    RoviroRecognizerStats stats;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) stats.record(2, 1, 15);
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(stats.snapshot(), (RoviroRecognizerStats::Snapshot{8000, 4000, 15}));
}

TEST(PopEventSource, RawValues) {
    const std::pair<PopEventSource, std::string> rows[] = {
        {PopEventSource::roviro, "roviro"}, {PopEventSource::talon, "talon"}, {PopEventSource::native, "native"}};
    const auto all = allCases<PopEventSource>();
    ASSERT_EQ(all.size(), std::size(rows));
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i], rows[i].first);
        EXPECT_EQ(rawValue(rows[i].first), rows[i].second);
        EXPECT_EQ(fromRawValue<PopEventSource>(rows[i].second), rows[i].first);
        EXPECT_EQ(decodeRawValue<PopEventSource>(test::parseJSON("\"" + rows[i].second + "\"")), rows[i].first);
    }
    EXPECT_EQ(fromRawValue<PopEventSource>("Roviro"), std::nullopt);
    EXPECT_FALSE(decodeRawValue<PopEventSource>(test::parseJSON("\"Talon\"")).has_value());
}

TEST(RecogniserRecords, EqualityCoversEveryField) {
    const RoviroDetection detection{"pop", 0.95f, 300, 12, {{RoviroSound::speech, 4}}};
    auto other = detection;
    other.blockerAgeFrames[RoviroSound::speech] = 5;
    EXPECT_NE(detection, other);
    EXPECT_TRUE(RoviroDetection{}.blockerAgeFrames.empty());

    const RoviroBlockerSpan span{RoviroSound::background, 3, 9, 5, 0.97f, 80};
    auto longer = span;
    longer.endFrame = 10;
    EXPECT_NE(span, longer);

    const RoviroSoundActivity active{RoviroSound::hiss, 40, true};
    EXPECT_NE(active, (RoviroSoundActivity{RoviroSound::hiss, 40, false}));
    EXPECT_EQ(active, (RoviroSoundActivity{RoviroSound("hiss"), 40, true}));
}

}  // namespace
}  // namespace roviro_recognizer_records_tests
}  // namespace burlix
