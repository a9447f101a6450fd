#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BurlixCore/recognizer/CluckCandidateSampler.h"
#include "BurlixCore/recognizer/CluckRejectionReasons.h"
#include "BurlixCore/recognizer/PopEvidence.h"
#include "BurlixCore/support/RecordCoding.h"

namespace burlix {
namespace rejection_reasons_tests {
namespace {

using R = CluckRejectionReasons;

TEST(CluckRejectionReasons, TextsDependOnTheSound) {
    struct Row {
        R reasons;
        const char* sound;
        std::string summary;
    };
    const Row rows[] = {
        {R{R::confidence, R::stability}, "cluck", "Low confidence, Brief match"},
        {R{R::confidence, R::stability}, "horse_call", "Low confidence, Minimum duration not met"},
        {R::cooldown, "hiss", "Cooldown"},
        {R::cooldown, "cluck", "Cooldown"},
        {R::cooldown, "gulp", "Cooldown or previous sound still active"},
        {R(0xFF), "cluck",
         "Low confidence, Low power, Brief match, Cooldown, Recent background, Recent pop, Speech, "
         "Blocked by another sound"},
        {R{}, "cluck", ""},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.reasons.summary(RoviroSound(row.sound)), row.summary) << row.sound;
    }
    EXPECT_EQ((R{R::stability, R::confidence}).summary(), "Low confidence, Brief match");
    EXPECT_EQ((R{R::power, R::otherSound}).explanation(RoviroSound::cluck),
              "Power was below the minimum in effect at the time. A checked blocker matched on this audio frame or "
              "within the configured block duration.");
    EXPECT_EQ(R(R::cooldown).explanation(RoviroSound::hiss),
              "A new sound started before its configured restart cooldown ended.");
    EXPECT_EQ(R(R::cooldown).explanation(RoviroSound::gulp),
              "The configured repeat cooldown had not ended, or the previous sound had not gone quiet for its release "
              "gap.");
    EXPECT_EQ(R{}.explanation(RoviroSound::cluck), "");
}

TEST(CluckRejectionReasons, BitSetOperations) {
    const R own(0x67);
    EXPECT_EQ(own, (R{R::confidence, R::power, R::cooldown, R::speech, R::stability}));
    EXPECT_EQ(R(0x98), (R{R::background, R::pop, R::otherSound}));
    EXPECT_EQ((own | R(0x98)).rawValue(), 0xFF);
    EXPECT_TRUE((own & R(0x98)).isEmpty());
    EXPECT_EQ(own ^ R::power, (R{R::confidence, R::cooldown, R::speech, R::stability}));
    EXPECT_TRUE(own.contains(R::speech));
    EXPECT_FALSE(own.contains(R{R::speech, R::pop}));
    EXPECT_TRUE(R(R::speech).isSubset(own));
    EXPECT_TRUE(own.isSuperset(R{R::power, R::cooldown}));
    R changing;
    changing.insert(R::pop);
    changing.insert(R::confidence);
    changing.remove(R::pop);
    EXPECT_EQ(changing, R::confidence);
}

TEST(PopHoldReasons, CodesAndCoding) {
    EXPECT_EQ(PopHoldReasons(63).codes(),
              (std::vector<std::string_view>{"cluck", "cluckVeto", "sequence", "cooldown", "confidence", "power"}));
    EXPECT_EQ(PopHoldReasons(127).codes(), (std::vector<std::string_view>{"speech", "cluck", "cluckVeto", "sequence",
                                                                          "cooldown", "confidence", "power"}));
    EXPECT_EQ((PopHoldReasons{PopHoldReasons::power, PopHoldReasons::cluck}).codes(),
              (std::vector<std::string_view>{"cluck", "power"}));
    EXPECT_TRUE(PopHoldReasons{}.codes().empty());

    const PopEvidence fired{42, 0.97f, 512, PopHoldReasons{}};
    EXPECT_TRUE(fired.fired());
    EXPECT_EQ(fired.toJSON()["reasons"], test::parseJSON("0"));
    const PopEvidence held{43, 0.4f, 12.5f, PopHoldReasons{PopHoldReasons::confidence, PopHoldReasons::cooldown}};
    EXPECT_FALSE(held.fired());
    for (const auto& evidence : {fired, held}) EXPECT_EQ(test::throughJSON(evidence), evidence);

    const char* failing[] = {
        R"({"frameIndex":1,"probability":0.5,"power":20})",
        R"({"frameIndex":1,"probability":0.5,"power":20,"reasons":256})",
        R"({"frameIndex":1,"probability":0.5,"power":20,"reasons":-1})",
        R"({"frameIndex":1,"probability":0.5,"power":20,"reasons":"cooldown"})",
        R"({"frameIndex":1.5,"probability":0.5,"power":20,"reasons":0})",
        R"({"probability":0.5,"power":20,"reasons":0})",
    };
    for (const char* text : failing) EXPECT_FALSE(PopEvidence::fromJSON(test::parseJSON(text)).has_value()) << text;
}

CluckCandidate candidate(float confidence, std::int64_t frame, R reasons = R::confidence) {
    return CluckCandidate{confidence, 100, frame, reasons, false};
}

TEST(CluckCandidateSampler, ReportsTheStrongestCandidateOnceAWindowIsOver) {
    CluckCandidateSampler sampler;
    const std::pair<std::int64_t, float> frames[] = {{10, 0.6f}, {11, 0.8f}, {12, 0.7f}};
    for (const auto& [frame, confidence] : frames) {
        EXPECT_EQ(sampler.process(candidate(confidence, frame), frame, false, false), std::nullopt);
    }
    for (std::int64_t frame = 13; frame <= 16; ++frame) {
        EXPECT_EQ(sampler.process(std::nullopt, frame, false, false), std::nullopt) << frame;
    }
    EXPECT_EQ(sampler.process(std::nullopt, 17, false, false), candidate(0.8f, 11));
    EXPECT_EQ(sampler.process(std::nullopt, 18, false, false), std::nullopt);
}

TEST(CluckCandidateSampler, AFiringDropsTheWindowAndSuppressesTheNextFrames) {
    CluckCandidateSampler sampler;
    EXPECT_EQ(sampler.process(candidate(0.9f, 18), 18, false, false), std::nullopt);
    EXPECT_EQ(sampler.process(std::nullopt, 20, true, false), std::nullopt);
    for (std::int64_t frame = 21; frame <= 27; ++frame) {
        EXPECT_EQ(sampler.process(candidate(0.99f, frame), frame, false, false), std::nullopt) << frame;
    }
    EXPECT_EQ(sampler.process(candidate(0.5f, 28), 28, false, false), std::nullopt);
    EXPECT_EQ(sampler.process(std::nullopt, 35, false, false), candidate(0.5f, 28));

    // Keeping the weakest, a firing suppresses nothing.
    CluckCandidateSampler weakest;
    EXPECT_EQ(weakest.process(std::nullopt, 20, true, true), std::nullopt);
    EXPECT_EQ(weakest.process(candidate(0.5f, 21), 21, false, true), std::nullopt);
    EXPECT_EQ(weakest.process(std::nullopt, 28, false, true), candidate(0.5f, 21));
}

TEST(CluckCandidateSampler, KeepingTheWeakestPrefersRejectedThenLowerConfidence) {
    struct Row {
        const char* name;
        std::vector<CluckCandidate> candidates;
        CluckCandidate reported;
    };
    const Row rows[] = {
        {"rejected beats accepted", {candidate(0.9f, 1, R{}), candidate(0.95f, 2)}, candidate(0.95f, 2)},
        {"accepted never replaces rejected", {candidate(0.9f, 1), candidate(0.1f, 2, R{})}, candidate(0.9f, 1)},
        {"lower among rejected", {candidate(0.9f, 1), candidate(0.7f, 2), candidate(0.8f, 3)}, candidate(0.7f, 2)},
        {"lower among accepted", {candidate(0.9f, 1, R{}), candidate(0.6f, 2, R{})}, candidate(0.6f, 2, R{})},
        {"equal keeps the first", {candidate(0.7f, 1), candidate(0.7f, 2)}, candidate(0.7f, 1)},
    };
    for (const auto& row : rows) {
        CluckCandidateSampler sampler;
        for (const auto& c : row.candidates) sampler.process(c, c.frameIndex, false, true);
        EXPECT_EQ(sampler.process(std::nullopt, 8, false, true), row.reported) << row.name;
    }
}

TEST(CluckCandidateSampler, ResetForgetsEverything) {
    CluckCandidateSampler sampler;
    sampler.process(std::nullopt, 5, true, false);
    sampler.process(candidate(0.9f, 13), 13, false, false);
    sampler.reset();
    EXPECT_EQ(sampler.process(candidate(0.4f, 6), 6, false, false), std::nullopt);
    EXPECT_EQ(sampler.process(std::nullopt, 13, false, false), candidate(0.4f, 6));
}

}  // namespace
}  // namespace rejection_reasons_tests
}  // namespace burlix
