// Held sounds and call sequences: when a held capture ends, when a sequence capture is filed,
// released or given up, and what the merged clip of a sequence holds.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <numeric>
#include <vector>

#include "Burlix/clips/CaptureSpool.h"
#include "Burlix/clips/PopAudioPipeline.h"
#include "BurlixCore/support/TestRun.h"
#include "Platform/Dispatch.h"

namespace burlix {
namespace pop_audio_pipeline_holds_tests {
namespace {

using Capture = PopAudioPipeline::PendingCapture;

// A pipeline whose saves are collected in `saved` (in the order they were queued); each save
// completes its capture with a clip.
struct HoldFixture {
    std::shared_ptr<ManualExecutor> saveExecutor = std::make_shared<ManualExecutor>();
    std::shared_ptr<std::vector<Capture>> queued = std::make_shared<std::vector<Capture>>();
    // How often the completion of each tracked capture ran, by the capture's spool identifier.
    std::shared_ptr<std::map<Uuid, int>> completions = std::make_shared<std::map<Uuid, int>>();
    std::unique_ptr<PopAudioPipeline> pipeline;

    HoldFixture() {
        PopAudioPipeline::Configuration configuration;
        configuration.clipsRoot = TestRun::home() / ("holds-" + Uuid::random().uuidString());
        configuration.nativeDetectionEnabled = configuration.hissDetectionEnabled = false;
        configuration.saveExecutor = saveExecutor;
        configuration.save = [queued = queued](Capture capture) {
            const SavedPop clip{"clip.flac", "clip.json", std::nullopt, std::nullopt, std::nullopt};
            if (capture.onCompletion) capture.onCompletion(&clip);
            queued->push_back(std::move(capture));
        };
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

    // The capture, its completion counted.
    Capture tracked(Capture capture) {
        (*completions)[capture.spoolID] = 0;
        capture.onCompletion = [completions = completions, id = capture.spoolID](const SavedPop* clip) {
            ++(*completions)[id];
            EXPECT_TRUE(clip) << "every tracked capture here ends in a clip";
        };
        return capture;
    }

    // Finishes the pipeline: whatever happened before, every tracked capture has then been
    // completed exactly once.
    void finishAndExpectEachCompletedOnce() {
        pipeline->finish(false);
        saveExecutor->runUntilIdle();
        for (const auto& [id, count] : *completions) EXPECT_EQ(count, 1) << id.uuidString();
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
        f.pipeline->pendingCaptures = {f.tracked(held(hold)), f.tracked(held(Uuid::random()))};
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

        // Finishing completes what is still recording with silence; a capture whose hold never
        // ended (a lookback that is not a number) is still held until then.
        const std::size_t before = f.saved().size();
        f.finishAndExpectEachCompletedOnce();
        ASSERT_EQ(f.saved().size(), before + (c.savedNow ? 1 : 2));
        if (!c.savedNow) {
            const Capture& finished = f.saved()[before];
            EXPECT_EQ(finished.heldUntilEnd, std::isnan(c.lookback));
            EXPECT_EQ(finished.samples.size(), 50'000u + static_cast<std::size_t>(c.remaining));
        }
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
    f.pipeline->sequenceHeld = {f.tracked(call(1, 0, 1'000, 0.1f)), f.tracked(call(2, 1, 1'000, 0.2f))};
    f.pipeline->totalSamples = 1'000 + 308'700;
    f.pipeline->expireSequenceHolds();
    EXPECT_TRUE(f.saved().empty()) << "exactly seven seconds behind still waits";
    f.pipeline->totalSamples += 1;
    f.pipeline->expireSequenceHolds();
    ASSERT_EQ(f.saved().size(), 1u);
    EXPECT_EQ(f.saved()[0].triggerUptime, 1.0);
    EXPECT_EQ(f.pipeline->sequenceHeld.size(), 1u);
    f.finishAndExpectEachCompletedOnce();
    EXPECT_EQ(f.saved().size(), 2u);
}

TEST(PopAudioPipelineHolds, AReleasedSequenceSavesEachCallAlone) {
    HoldFixture f;
    f.pipeline->pendingCaptures = {f.tracked(call(3.0002, 0, 10, 0.3f)), f.tracked(call(4.0006, 0, 10, 0.4f))};
    f.pipeline->sequenceHeld = {f.tracked(call(1, 0, 10, 0.1f)), f.tracked(call(5, 0, 10, 0.5f)),
                                f.tracked(call(2, 0, 10, 0.2f)), f.tracked(call(2, 0, 10, 0.2f, "hiss"))};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<double> calls{nan, 1, 2, 3, 4, std::numeric_limits<double>::infinity()};
    f.pipeline->releaseSequenceCaptures("cluck", calls);
    EXPECT_FALSE(f.pipeline->pendingCaptures[0].holdsForSequence) << "within half a millisecond";
    EXPECT_TRUE(f.pipeline->pendingCaptures[1].holdsForSequence) << "0.6 ms apart is another call";
    ASSERT_EQ(f.saved().size(), 2u);
    EXPECT_EQ(f.saved()[0].triggerUptime, 1.0);
    EXPECT_EQ(f.saved()[1].triggerUptime, 2.0);
    EXPECT_EQ(f.pipeline->sequenceHeld.size(), 2u);
    f.finishAndExpectEachCompletedOnce();
}

TEST(PopAudioPipelineHolds, AFilingWaitsForItsCallsAndIsFiledByTheBlockThatCompletesThem) {
    HoldFixture f;
    f.pipeline->process(std::vector<float>(44'100, 0.01f), 10.0);  // one second in the rolling buffer
    f.pipeline->sequenceHeld = {f.tracked(call(9.2, 44'100 - 20'000, 10'000, 0.1f))};
    Capture recording = f.tracked(call(9.6, 44'100 - 8'000, 8'000, 0.2f));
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
    EXPECT_EQ(f.saved()[0].sequence->gap, 0.4) << "to the millisecond";
    EXPECT_EQ(f.saved()[0].sequence->window, 1.5);
    f.finishAndExpectEachCompletedOnce();
    EXPECT_EQ(f.saved().size(), 1u);
}

TEST(PopAudioPipelineHolds, AMergedSequenceCoversItsCallsAndEventsAndCompletesEveryCapture) {
    HoldFixture f;
    // 2 s of audio: running samples 0 ... 88,199, all in the rolling buffer.
    std::vector<float> rolling(88'200);
    std::iota(rolling.begin(), rolling.end(), 0.0f);
    f.pipeline->rollingSamples.assign(rolling);
    f.pipeline->totalSamples = 88'200;
    std::vector<std::optional<std::int64_t>> positions;
    // Two calls whose audio overlaps, handed over in the wrong order; the first trigger lies at
    // running sample 40,000 + 100.
    // The second call's figures come from its recognition; the first's own confidence stands
    // and its power is its dBFS as a 16-bit amplitude.
    Capture second = call(11.0, 45'000, 10'000, -2.0f);
    second.recognition = PopRecognitionDiagnostics{0.7f, 123.5f, 0.5f, 0.5f, std::nullopt};
    second.powerDBFS = -30.0f;
    second.onCompletion = [&](const SavedPop* saved) { positions.push_back(saved->sequencePosition); };
    Capture first = call(10.9, 40'000, 10'000, -1.0f);
    first.detectedAt -= std::chrono::milliseconds(100);
    first.powerDBFS = -21.0f;
    first.confidence = 0.9f;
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
    EXPECT_EQ(calls[2].power, 2920.5f) << "-21 dBFS as a 16-bit amplitude (2,920.51), one decimal";
    EXPECT_EQ(calls[2].confidence, 0.9f);
    EXPECT_EQ(calls[3].confidence, 0.7f);
    EXPECT_EQ(calls[3].power, 123.5f);
    EXPECT_EQ(calls[3].powerDBFS, -30.0f);
    EXPECT_TRUE(calls[3].recognition);
    EXPECT_FALSE(calls[0].power || calls[0].confidence || calls[0].detectionID) << "a call not captured has no figures";
    EXPECT_DOUBLE_EQ(calls[2].offsetSeconds, std::round(40'100.0 / 44'100 * 10'000) / 10'000);
    EXPECT_EQ(merged.sequence->position, 3);
    EXPECT_EQ(merged.sequence->outcome, "completed");
    EXPECT_EQ(f.pipeline->recentClipSpans.back().start, 10.9 - 0.35);

    SavedPop saved{"clip.flac", "clip.json", std::nullopt, std::nullopt, std::nullopt};
    merged.onCompletion(&saved);
    EXPECT_EQ(positions, (std::vector<std::optional<std::int64_t>>{std::nullopt, 4})) << "the first call has no position";
}

TEST(PopAudioPipelineHolds, AMergeThatFailedToSaveTellsEveryCallOfNoClip) {
    HoldFixture f;
    f.pipeline->totalSamples = 20'000;
    int told = 0;
    Capture first = call(1.0, 0, 10'000, 0.1f);
    Capture second = call(1.2, 9'000, 10'000, 0.2f);
    first.onCompletion = second.onCompletion = [&told](const SavedPop* clip) { told += clip == nullptr ? 1 : 100; };
    Capture merged = f.pipeline->mergeSequence({first, second}, SequenceFiling{"cluck", {1.0, 1.2}, {1.0, 1.2}, 2, 0.2, 1});
    merged.onCompletion(nullptr);
    EXPECT_EQ(told, 2);
}

// Whatever the filing's times, the merged window stays inside the audio the pipeline holds, a
// time that is not a finite number names no call, and every figure of the record is finite.
TEST(PopAudioPipelineHolds, EventsNeverStretchTheMergedWindowBeyondTheAudioHeld) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    // 100,000 samples received, the newest 88,200 in the rolling buffer (from 11,800 on); one
    // call of 10,000 samples from 40,000 with its trigger at uptime 10 on sample 40,100.
    constexpr std::int64_t rollingStart = 11'800;
    const double oldestUptime = 10.0 + static_cast<double>(rollingStart - 40'100) / 44'100;
    struct Case {
        const char* name;
        std::vector<double> events;
        std::vector<double> calls;
        std::int64_t start;
        std::int64_t end;
        std::size_t callCount;
    };
    const Case cases[] = {
        {"only the call", {}, {10.0}, 40'000, 50'000, 1},
        {"the call's own margins", {10.0}, {10.0}, 40'100 - 15'434, 40'100 + 19'845, 1},
        {"times that are not finite are skipped", {nan, infinity, -infinity}, {10.0, nan}, 40'000, 50'000, 1},
        {"an event 0.2 s before the oldest buffered sample", {oldestUptime - 0.2}, {10.0}, rollingStart, 50'000, 2},
        {"an event ages before the buffer", {-1e300}, {10.0}, rollingStart, 50'000, 2},
        {"an event past the audio received", {12.0}, {10.0}, 40'000, 100'000, 2},
        {"an event ages ahead", {1e300}, {10.0, 1e300}, 40'000, 100'000, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HoldFixture f;
        f.pipeline->rollingSamples.assign(88'200, 0.5f);
        f.pipeline->totalSamples = 100'000;
        const Capture merged = f.pipeline->mergeSequence({call(10.0, 40'000, 10'000, -1.0f)},
                                                         SequenceFiling{"cluck", c.calls, c.events, 2, nan, infinity});
        EXPECT_EQ(merged.startSample, c.start);
        EXPECT_EQ(static_cast<std::int64_t>(merged.samples.size()), c.end - c.start);
        EXPECT_EQ(merged.triggerSampleOffset, 40'100 - c.start);
        ASSERT_TRUE(merged.sequence && merged.sequence->calls);
        EXPECT_EQ(merged.sequence->calls->size(), c.callCount);
        for (const SequenceClipCall& each : *merged.sequence->calls) {
            EXPECT_TRUE(std::isfinite(each.offsetSeconds) && std::isfinite(each.detectedAtSeconds));
        }
        EXPECT_FALSE(merged.sequence->gap) << "a gap that is not a number is left out";
        EXPECT_FALSE(merged.sequence->window);
        EXPECT_TRUE(json::compact(merged.sequence->toJSON())) << "the record can be written";
    }
}

}  // namespace
}  // namespace pop_audio_pipeline_holds_tests
}  // namespace burlix
