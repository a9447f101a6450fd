// Held sounds and call sequences: when a held capture ends, when a sequence capture is filed,
// released or given up, and what the merged clip of a sequence holds.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <vector>

#include "Burlix/clips/CaptureSpool.h"
#include "Burlix/clips/PopAudioPipeline.h"
#include "BurlixCore/support/TestRun.h"
#include "Platform/Dispatch.h"

namespace burlix {
namespace {

using Capture = PopAudioPipeline::PendingCapture;

// A pipeline whose saves are collected in `saved` (in the order they were queued).
struct HoldFixture {
    std::shared_ptr<ManualExecutor> saveExecutor = std::make_shared<ManualExecutor>();
    std::shared_ptr<std::vector<Capture>> queued = std::make_shared<std::vector<Capture>>();
    std::unique_ptr<PopAudioPipeline> pipeline;

    HoldFixture() {
        PopAudioPipeline::Configuration configuration;
        configuration.clipsRoot = TestRun::home() / ("holds-" + Uuid::random().uuidString());
        configuration.nativeDetectionEnabled = configuration.hissDetectionEnabled = false;
        configuration.saveExecutor = saveExecutor;
        configuration.save = [queued = queued](Capture capture) { queued->push_back(std::move(capture)); };
        pipeline = std::make_unique<PopAudioPipeline>(std::move(configuration));
    }
    ~HoldFixture() {
        pipeline.reset();
        CaptureSpool::checkpoint();
    }
    HoldFixture(const HoldFixture&) = delete;
    HoldFixture& operator=(const HoldFixture&) = delete;

    const std::vector<Capture>& saved() {
        saveExecutor->runUntilIdle();
        return *queued;
    }
};

// A capture of `count` samples whose values are `value`, starting at running sample `start`.
Capture capture(std::int64_t start, std::size_t count, float value, std::int64_t triggerOffset = 0) {
    Capture made;
    made.startSample = start;
    made.samples.assign(count, value);
    made.triggerSampleOffset = triggerOffset;
    made.detectedAt = *dateFromUnixSeconds(1'767'366'245);
    made.detectionID = Uuid::random();
    return made;
}

Capture held(std::optional<Uuid> holdID, std::string sound = "hiss") {
    Capture made = capture(0, 50'000, 0.1f, 15'434);
    made.heldUntilEnd = true;
    made.holdID = holdID;
    made.sound = std::move(sound);
    made.remainingPostSamples = 40'000;
    return made;
}

TEST(PopAudioPipelineHolds, TheEndOfAHoldCutsOrShortensItsCapture) {
    const Uuid hold = Uuid::random();
    struct Case {
        const char* name;
        double lookback;
        bool savedNow;
        std::int64_t remaining;   // when still pending
        std::size_t sampleCount;  // when saved
    };
    const Case cases[] = {
        {"a release 0.1 s back leaves 0.2 s to record", 0.1, false, 8'820, 0},
        {"a release at the newest audio leaves 0.3 s", -3, false, 13'230, 0},
        {"a release 0.5 s back cuts 0.2 s off the end", 0.5, true, 0, 41'180},
        {"a lookback of 20 s counts as 8 s, and the cut stops at the trigger", 20, true, 0, 15'434},
        {"a lookback that is not a number changes nothing", std::numeric_limits<double>::quiet_NaN(), false, 40'000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HoldFixture f;
        f.pipeline->rollingEndUptime = 50.0;
        f.pipeline->pendingCaptures = {held(hold), held(Uuid::random())};
        f.pipeline->endHeld(hold, c.lookback);
        if (c.savedNow) {
            ASSERT_EQ(f.saved().size(), 1u);
            const Capture& ended = f.saved()[0];
            EXPECT_EQ(ended.samples.size(), c.sampleCount);
            EXPECT_EQ(ended.remainingPostSamples, 0);
            EXPECT_FALSE(ended.heldUntilEnd);
            EXPECT_DOUBLE_EQ(*ended.endUptime, 50.0 - static_cast<double>(50'000 - static_cast<std::int64_t>(c.sampleCount)) / 44'100);
            ASSERT_EQ(f.pipeline->pendingCaptures.size(), 1u);
        } else {
            EXPECT_TRUE(f.saved().empty());
            ASSERT_EQ(f.pipeline->pendingCaptures.size(), 2u);
            const Capture& first = f.pipeline->pendingCaptures[0];
            EXPECT_EQ(first.remainingPostSamples, c.remaining);
            EXPECT_EQ(first.heldUntilEnd, std::isnan(c.lookback));
        }
        // Another hold is untouched.
        EXPECT_TRUE(f.pipeline->pendingCaptures.back().heldUntilEnd);
    }
}

TEST(PopAudioPipelineHolds, EndingBySoundLeavesHoldsWithAnIdentifierAlone) {
    HoldFixture f;
    f.pipeline->pendingCaptures = {held(std::nullopt), held(Uuid::random()), held(std::nullopt, "cluck")};
    f.pipeline->endHeld("hiss");
    EXPECT_FALSE(f.pipeline->pendingCaptures[0].heldUntilEnd);
    EXPECT_EQ(f.pipeline->pendingCaptures[0].remainingPostSamples, 13'230);
    EXPECT_TRUE(f.pipeline->pendingCaptures[1].heldUntilEnd);
    EXPECT_TRUE(f.pipeline->pendingCaptures[2].heldUntilEnd);
}

Capture call(double trigger, std::int64_t start, std::size_t count, float value, std::string sound = "cluck") {
    Capture made = capture(start, count, value, 100);
    made.sound = std::move(sound);
    made.holdsForSequence = true;
    made.triggerUptime = trigger;
    made.endUptime = trigger + 1;
    return made;
}

TEST(PopAudioPipelineHolds, HeldSequenceCapturesExpireAfterSevenSecondsOfAudio) {
    HoldFixture f;
    f.pipeline->sequenceHeld = {call(1, 0, 1'000, 0.1f), call(2, 1, 1'000, 0.2f)};
    f.pipeline->totalSamples = 1'000 + 308'700;
    f.pipeline->expireSequenceHolds();
    EXPECT_TRUE(f.saved().empty()) << "exactly seven seconds behind still waits";
    f.pipeline->totalSamples += 1;
    f.pipeline->expireSequenceHolds();
    ASSERT_EQ(f.saved().size(), 1u);
    EXPECT_EQ(f.saved()[0].triggerUptime, 1.0);
    EXPECT_EQ(f.pipeline->sequenceHeld.size(), 1u);
}

TEST(PopAudioPipelineHolds, AReleasedSequenceSavesEachCallAlone) {
    HoldFixture f;
    f.pipeline->pendingCaptures = {call(3.0002, 0, 10, 0.3f)};
    f.pipeline->sequenceHeld = {call(1, 0, 10, 0.1f), call(5, 0, 10, 0.5f), call(2, 0, 10, 0.2f),
                                call(2, 0, 10, 0.2f, "hiss")};
    const std::vector<double> calls{1, 2, 3};
    f.pipeline->releaseSequenceCaptures("cluck", calls);
    EXPECT_FALSE(f.pipeline->pendingCaptures[0].holdsForSequence) << "within half a millisecond";
    ASSERT_EQ(f.saved().size(), 2u);
    EXPECT_EQ(f.saved()[0].triggerUptime, 1.0);
    EXPECT_EQ(f.saved()[1].triggerUptime, 2.0);
    EXPECT_EQ(f.pipeline->sequenceHeld.size(), 2u);
}

TEST(PopAudioPipelineHolds, AFilingWaitsForItsCallsAndIsFiledByTheBlockThatCompletesThem) {
    HoldFixture f;
    f.pipeline->process(std::vector<float>(44'100, 0.01f), 10.0);  // one second in the rolling buffer
    f.pipeline->sequenceHeld = {call(9.2, 44'100 - 20'000, 10'000, 0.1f)};
    Capture recording = call(9.6, 44'100 - 8'000, 8'000, 0.2f);
    recording.remainingPostSamples = 100;
    f.pipeline->pendingCaptures = {recording};
    f.pipeline->sequenceFilings = {SequenceFiling{"cluck", {9.2, 9.6}, {9.2, 9.6}, 2, 0.4004, 1.5},
                                   SequenceFiling{"hiss", {9.2}, {9.2}, 2, 0.4, 1.5}};
    f.pipeline->fileReadySequences();
    EXPECT_EQ(f.pipeline->sequenceFilings.size(), 1u) << "the cluck waits; the hiss filing had no capture";
    EXPECT_TRUE(f.saved().empty());

    f.pipeline->process(std::vector<float>(441, 0.01f), 10.01);
    EXPECT_TRUE(f.pipeline->sequenceFilings.empty());
    ASSERT_EQ(f.saved().size(), 1u);
    EXPECT_EQ(f.saved()[0].sequence->of, 2);
    EXPECT_EQ(f.saved()[0].sequence->gap, 0.4);
}

TEST(PopAudioPipelineHolds, AMergedSequenceCoversItsCallsAndEventsAndCompletesEveryCapture) {
    HoldFixture f;
    // 2 s of audio: running samples 0 ... 88,199, all in the rolling buffer.
    std::vector<float> rolling(88'200);
    std::iota(rolling.begin(), rolling.end(), 0.0f);
    f.pipeline->rollingSamples = rolling;
    f.pipeline->totalSamples = 88'200;
    std::vector<std::optional<std::int64_t>> positions;
    // Two calls whose audio overlaps, handed over in the wrong order; the first trigger lies at
    // running sample 40,000 + 100.
    Capture second = call(11.0, 45'000, 10'000, -2.0f);
    second.confidence = 0.9f;
    second.onCompletion = [&](const SavedPop* saved) { positions.push_back(saved->sequencePosition); };
    Capture first = call(10.9, 40'000, 10'000, -1.0f);
    first.detectedAt -= std::chrono::milliseconds(100);
    first.powerDBFS = -20.0f;
    first.supersedes = {Uuid::random()};
    first.onCompletion = [&](const SavedPop* saved) { positions.push_back(saved->sequencePosition); };
    const Uuid firstSpool = first.spoolID;
    // An event 0.5 s before the first call (between the captures' audio and the buffer's start)
    // and one 10 s before it, which cannot reach before the rolling buffer.
    const SequenceFiling filing{"cluck", {10.9, 11.0}, {0.9, 10.4, 10.9, 11.0}, 3, 0.1, 1.5};

    Capture merged = f.pipeline->mergeSequence({second, first}, filing);
    EXPECT_EQ(merged.spoolID, firstSpool);
    EXPECT_EQ(merged.startSample, 0) << "the early event reaches back to the buffer's start, no further";
    EXPECT_EQ(merged.samples.size(), 45'100u + 19'845u) << "the last call's event reaches 0.45 s past its trigger";
    EXPECT_EQ(merged.triggerSampleOffset, 40'100);
    EXPECT_EQ(merged.samples[39'999], 39'999.0f) << "the rolling buffer fills in around the captures";
    EXPECT_EQ(merged.samples[44'999], -1.0f);
    EXPECT_EQ(merged.samples[45'000], -2.0f) << "the later capture wins where they overlap";
    EXPECT_EQ(merged.aliases, std::vector<Clock::Date>{second.detectedAt});
    ASSERT_EQ(merged.supersedes.size(), 2u);
    EXPECT_EQ(merged.supersedes[0], second.spoolID);
    EXPECT_EQ(merged.supersedes[1], first.supersedes[0]);
    EXPECT_FALSE(merged.holdsForSequence);

    ASSERT_TRUE(merged.sequence && merged.sequence->calls);
    const auto& calls = *merged.sequence->calls;
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_FALSE(calls[0].captured);
    EXPECT_LT(calls[0].offsetSeconds, 0) << "an event before the clip lies before its start";
    EXPECT_TRUE(calls[2].captured);
    EXPECT_EQ(calls[2].detectionID, first.detectionID);
    EXPECT_EQ(calls[2].power, static_cast<float>(std::round(std::pow(10.0, -1.0) * 32'768 * 10) / 10));
    EXPECT_EQ(calls[3].confidence, 0.9f);
    EXPECT_DOUBLE_EQ(calls[2].offsetSeconds, std::round(40'100.0 / 44'100 * 10'000) / 10'000);
    EXPECT_EQ(merged.sequence->position, 3);
    EXPECT_EQ(merged.sequence->outcome, "completed");
    EXPECT_EQ(f.pipeline->recentClipSpans.back().start, 10.9 - 0.35);

    SavedPop saved{"clip.flac", "clip.json", std::nullopt, std::nullopt, std::nullopt};
    merged.onCompletion(&saved);
    EXPECT_EQ(positions, (std::vector<std::optional<std::int64_t>>{std::nullopt, 4})) << "the first call has no position";
}

}  // namespace
}  // namespace burlix
