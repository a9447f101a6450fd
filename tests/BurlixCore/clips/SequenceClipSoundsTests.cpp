#include "BurlixCore/clips/SequenceClipSounds.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "BurlixCore/clips/SequenceClipRecord.h"

namespace burlix {
namespace sequence_clip_sounds_tests {
namespace {

RoviroSoundSettings needing(std::int64_t calls) {
    RoviroSoundSettings settings;
    settings.requiredCalls = calls;
    return settings;
}

TEST(SequenceClipSounds, OnlyCountedSoundsThatActAlone) {
    // Every built-in needing three calls: only the non-continuous sounds with their own
    // recognition settings that can act are filed as one clip.
    RoviroSoundMap<RoviroSoundSettings> everyBuiltIn;
    std::set<std::string> expected;
    for (const RoviroSound& sound : RoviroSound::builtIn()) {
        everyBuiltIn[sound] = needing(3);
        if (!sound.isContinuous() && sound != RoviroSound::pop && !sound.isBlockerOnly()) {
            expected.insert(sound.rawValue());
        }
    }
    const std::set<std::string> admitted = SequenceClipSounds::sounds(everyBuiltIn);
    EXPECT_EQ(admitted, expected);
    for (const RoviroSound& never : {RoviroSound::pop, RoviroSound::speech, RoviroSound::background,
                                     RoviroSound::hiss, RoviroSound::hum, RoviroSound::shush}) {
        EXPECT_FALSE(admitted.contains(never.rawValue())) << never.rawValue();
    }
    EXPECT_TRUE(admitted.contains("cluck"));
    EXPECT_TRUE(admitted.contains("horse_call"));

    struct Case {
        std::int64_t requiredCalls;
        bool admitted;
    };
    for (const Case& c : std::vector<Case>{{-1, false}, {0, false}, {1, false}, {2, true}, {7, true}}) {
        const RoviroSoundMap<RoviroSoundSettings> one{{RoviroSound::cluck, needing(c.requiredCalls)}};
        EXPECT_EQ(SequenceClipSounds::sounds(one).contains("cluck"), c.admitted) << c.requiredCalls;
    }
    EXPECT_TRUE(SequenceClipSounds::sounds({}).empty());
}

TEST(SequenceClipSounds, TheSetIsReplacedWholeAndReadUnderItsLock) {
    SequenceClipSounds shared;
    EXPECT_FALSE(shared.contains("cluck"));
    shared.replace({"cluck", "gulp"});
    EXPECT_TRUE(shared.contains("cluck"));
    shared.replace({"gulp"});
    EXPECT_FALSE(shared.contains("cluck"));
    EXPECT_TRUE(shared.contains("gulp"));
}

TEST(SequenceFiling, TheFilingOrderSortsByTriggerUptimeAndKeepsTheHeldOrderOfTies) {
    struct Case {
        std::vector<double> uptimes;
        std::vector<std::size_t> order;
    };
    const std::vector<Case> cases = {
        {{}, {}},
        {{5.0}, {0}},
        {{12.5, 10.25, 11.0}, {1, 2, 0}},
        {{3.0, 1.0, 3.0, 1.0}, {1, 3, 0, 2}},
        {{2.0, 2.0, 2.0}, {0, 1, 2}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sequenceFilingOrder(c.uptimes), c.order);
    }
}

TEST(SequenceFiling, AHeldCaptureExpiresOneSamplePastSevenSecondsBehindTheRunningCount) {
    struct Case {
        std::int64_t totalSamples;
        std::int64_t startSample;
        std::int64_t sampleCount;
        bool expired;
    };
    const std::vector<Case> cases = {
        {308'700 + 1000 + 44'100, 1000, 44'100, false},  // exactly 308,700 behind stays
        {308'701 + 1000 + 44'100, 1000, 44'100, true},
        {44'100, 0, 44'100, false},
        {0, 0, 0, false},
        {308'701, 0, 0, true},
        {10'000'000'000, 9'999'000'000, 500'000, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sequenceHoldExpired(c.totalSamples, c.startSample, c.sampleCount), c.expired)
            << c.totalSamples << " " << c.startSample << " " << c.sampleCount;
    }
}

TEST(SequenceFiling, FilingsAreEqualFieldByField) {
    const SequenceFiling filing{"horse_call", {10.0, 10.5}, {10.0, 10.5}, 2, 0.5, 0.8};
    EXPECT_EQ(filing, (SequenceFiling{"horse_call", {10.0, 10.5}, {10.0, 10.5}, 2, 0.5, 0.8}));
    EXPECT_NE(filing, (SequenceFiling{"horse_call", {10.0, 10.5}, {10.0}, 2, 0.5, 0.8}));
    EXPECT_NE(filing, (SequenceFiling{"horse_call", {10.0, 10.5}, {10.0, 10.5}, 2, 0.5, 1.0}));
    EXPECT_NE(filing, (SequenceFiling{"cluck", {10.0, 10.5}, {10.0, 10.5}, 2, 0.5, 0.8}));
}

TEST(SequenceClipRecord, AbsentFieldsAreLeftOutAndNullReadsAsAbsent) {
    EXPECT_EQ(SequenceClipRecord{}.toJSON().dump(), "{}");
    SequenceClipRecord outcomeOnly;
    outcomeOnly.outcome = "lone";
    EXPECT_EQ(outcomeOnly.toJSON().dump(), R"({"outcome":"lone"})");

    const auto withNulls = SequenceClipRecord::fromJSON(
        json::Value{{"position", nullptr}, {"of", 2}, {"calls", nullptr}, {"unknown", 1}});
    ASSERT_TRUE(withNulls);
    SequenceClipRecord ofTwo;
    ofTwo.of = 2;
    EXPECT_EQ(*withNulls, ofTwo);
}

TEST(SequenceClipRecord, AWrongTypeOrAnIncompleteCallFailsTheWholeRecord) {
    const json::Value call = {{"position", 1}, {"detectedAtSeconds", 1.5}, {"offsetSeconds", 0.25}, {"captured", true}};
    ASSERT_TRUE(SequenceClipRecord::fromJSON({{"calls", {call}}}));
    for (const char* required : {"position", "detectedAtSeconds", "offsetSeconds", "captured"}) {
        json::Value incomplete = call;
        incomplete.erase(required);
        EXPECT_FALSE(SequenceClipRecord::fromJSON({{"calls", {call, incomplete}}})) << required;
        json::Value nulled = call;
        nulled[required] = nullptr;
        EXPECT_FALSE(SequenceClipRecord::fromJSON({{"calls", {nulled}}})) << required;
    }
    json::Value optionalNull = call;
    optionalNull["detectionID"] = nullptr;
    optionalNull["confidence"] = nullptr;
    EXPECT_TRUE(SequenceClipRecord::fromJSON({{"calls", {optionalNull}}}));
    for (const json::Value& wrong : {json::Value{{"position", "1"}}, json::Value{{"gap", true}},
                                     json::Value{{"outcome", 3}}, json::Value{{"calls", call}}}) {
        EXPECT_FALSE(SequenceClipRecord::fromJSON(wrong)) << wrong.dump();
    }
}

}  // namespace
}  // namespace sequence_clip_sounds_tests
}  // namespace burlix
