#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "Burlix/clips/CaptureSpool.h"
#include "Burlix/clips/PopAudioPipeline.h"
#include "BurlixCore/support/TestRun.h"
#include "Platform/Clock.h"
#include "Platform/Dispatch.h"

namespace burlix {
namespace {

using Capture = PopAudioPipeline::PendingCapture;

// A pipeline whose saves run on a manual executor and are collected in order.
struct Fixture {
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<ManualExecutor> saveExecutor = std::make_shared<ManualExecutor>(clock);
    std::shared_ptr<std::vector<Capture>> saved = std::make_shared<std::vector<Capture>>();
    std::unique_ptr<PopAudioPipeline> pipeline;

    Fixture() {
        PopAudioPipeline::Configuration configuration;
        configuration.clipsRoot = TestRun::home() / "clips";
        configuration.nativeDetectionEnabled = false;
        configuration.hissDetectionEnabled = false;
        configuration.saveExecutor = saveExecutor;
        configuration.save = [saved = saved](Capture capture) {
            saved->push_back(capture);
            if (capture.onCompletion) capture.onCompletion(nullptr);
        };
        pipeline = std::make_unique<PopAudioPipeline>(std::move(configuration));
    }
    ~Fixture() {
        pipeline.reset();
        CaptureSpool::checkpoint();
    }
    Fixture(const Fixture&) = delete;
    Fixture& operator=(const Fixture&) = delete;
};

Capture captureAt(double trigger, PopEventSource source = PopEventSource::roviro) {
    Capture capture;
    capture.source = source;
    capture.triggerUptime = trigger;
    capture.samples.assign(100, 0.5f);
    return capture;
}

PairedRoviroInfo result(const char* model) { return PairedRoviroInfo{0.5f, {}, model, {}}; }

TEST(PopAudioPipelineFinishing, PairingKeepsSixteenResultsAndSparesShadowCaptures) {
    Fixture fixture;
    PopAudioPipeline& pipeline = *fixture.pipeline;
    for (int index = 0; index < 17; ++index) pipeline.pairCapture(PopEventSource::roviro, 100 + index, result("m"));
    ASSERT_EQ(pipeline.pairedTriggers.size(), 16u);
    EXPECT_EQ(pipeline.pairedTriggers.front().at, 101);

    Capture ordinary = captureAt(200);
    ordinary.remainingPostSamples = 10;
    ordinary.savesAfterUptime = 201.2;
    Capture shadow = captureAt(200);
    shadow.remainingPostSamples = 10;
    shadow.shadowSound = ShadowSoundCapture{"shadow", "digest", false};
    Capture otherSource = captureAt(200, PopEventSource::talon);
    otherSource.remainingPostSamples = 10;
    pipeline.pendingCaptures = {ordinary, shadow, otherSource};
    pipeline.waitingCaptures = {captureAt(200), captureAt(200.5)};

    pipeline.pairCapture(PopEventSource::roviro, 200, result("paired"));
    EXPECT_EQ(pipeline.pendingCaptures[0].pairedRoviro, result("paired"));
    EXPECT_FALSE(pipeline.pendingCaptures[0].savesAfterUptime);
    EXPECT_FALSE(pipeline.pendingCaptures[1].pairedRoviro);
    EXPECT_FALSE(pipeline.pendingCaptures[2].pairedRoviro);
    // The waiting capture of that trigger is released with the result; the other keeps waiting.
    ASSERT_EQ(pipeline.waitingCaptures.size(), 1u);
    EXPECT_EQ(pipeline.waitingCaptures.front().triggerUptime, 200.5);
    fixture.saveExecutor->runUntilIdle();
    ASSERT_EQ(fixture.saved->size(), 1u);
    EXPECT_EQ(fixture.saved->front().pairedRoviro, result("paired"));
}

TEST(PopAudioPipelineFinishing, CommitForgetsExpiredEntriesAndFallsBackToTheDetectionDate) {
    Fixture fixture;
    PopAudioPipeline& pipeline = *fixture.pipeline;
    const double now = fixture.clock->uptime();
    const Uuid expired = Uuid::random();
    const Uuid live = Uuid::random();
    pipeline.preparedCaptures[expired] = {captureAt(now - 2), now, 2};
    Capture kept = captureAt(now - 3);
    pipeline.preparedCaptures[live] = {kept, now + 0.001, 3};

    struct Answer {
        bool called = false;
        Clock::Date pressedAt{};
        double seconds = -1;
    };
    auto answer = std::make_shared<Answer>();
    auto done = [answer](const SavedPop*, Clock::Date pressedAt, double seconds) { *answer = {true, pressedAt, seconds}; };

    // An entry whose expiry is not later than now is void even before anything removed it.
    pipeline.commitPreparedCapture(expired, done, *fixture.clock);
    EXPECT_TRUE(answer->called);
    EXPECT_EQ(answer->pressedAt, fixture.clock->now());
    EXPECT_EQ(answer->seconds, 0);
    EXPECT_EQ(pipeline.preparedCaptures.count(expired), 0u);

    *answer = {};
    pipeline.commitPreparedCapture(live, done, *fixture.clock);
    EXPECT_FALSE(answer->called);  // answers once saved
    fixture.saveExecutor->runUntilIdle();
    EXPECT_TRUE(answer->called);
    EXPECT_EQ(answer->pressedAt, kept.detectedAt + std::chrono::seconds(3));
    EXPECT_EQ(answer->seconds, 3);
    ASSERT_EQ(pipeline.recentClipSpans.size(), 1u);
    EXPECT_EQ(pipeline.recentClipSpans.front().start, now - 3 - 0.35);
    EXPECT_EQ(pipeline.recentClipSpans.front().end, now);
}

TEST(PopAudioPipelineFinishing, FinishTurnsEveryCaptureIntoAClip) {
    Fixture fixture;
    PopAudioPipeline& pipeline = *fixture.pipeline;
    pipeline.rollingEndUptime = 300;
    pipeline.recentClipSpans = {{299, 300}};

    Capture pending = captureAt(299.9);
    pending.remainingPostSamples = 15'435;
    Capture pendingCall = captureAt(299.8);
    pendingCall.remainingPostSamples = 5;
    pendingCall.holdsForSequence = true;
    Capture heldCall = captureAt(299);
    heldCall.holdsForSequence = true;
    Capture harvest = captureAt(299.5);
    harvest.harvest = HarvestInfo{};
    bool harvestDropped = false;
    harvest.onCompletion = [&harvestDropped](const SavedPop* clip) { harvestDropped = clip == nullptr; };
    Capture waiting = captureAt(280);
    pipeline.pendingCaptures = {pending, pendingCall};
    pipeline.sequenceHeld = {heldCall};
    pipeline.waitingCaptures = {harvest, waiting};
    bool missedTold = false;
    Capture missed = captureAt(295);
    missed.onCompletion = [&missedTold](const SavedPop*) { missedTold = true; };
    pipeline.preparedCaptures[Uuid::random()] = {missed, 1e9, 5};

    pipeline.finish(true);
    EXPECT_TRUE(harvestDropped);
    EXPECT_FALSE(missedTold);
    EXPECT_TRUE(pipeline.preparedCaptures.empty() && pipeline.pendingCaptures.empty() &&
                pipeline.waitingCaptures.empty() && pipeline.sequenceHeld.empty());
    // Waiting first, then the pending capture, then the held calls alone (the pending call
    // joined them, completed with silence).
    ASSERT_EQ(fixture.saved->size(), 4u);
    EXPECT_EQ(fixture.saved->at(0).triggerUptime, 280);
    const Capture& padded = fixture.saved->at(1);
    EXPECT_EQ(padded.samples.size(), 100u + 15'435u);
    EXPECT_EQ(padded.samples[99], 0.5f);
    EXPECT_EQ(padded.samples.back(), 0.0f);
    EXPECT_EQ(padded.remainingPostSamples, 0);
    EXPECT_DOUBLE_EQ(*padded.endUptime, 300.35);
    EXPECT_EQ(fixture.saved->at(2).triggerUptime, 299);
    EXPECT_EQ(fixture.saved->at(3).triggerUptime, 299.8);
    EXPECT_EQ(fixture.saved->at(3).samples.size(), 105u);
}

TEST(PopAudioPipelineFinishing, AFiledSequenceStillRecordingBecomesOneClipWhenFinished) {
    Fixture fixture;
    PopAudioPipeline& pipeline = *fixture.pipeline;
    pipeline.rollingSamples.assign(44'100, 0.25f);
    pipeline.totalSamples = 44'100;
    pipeline.rollingEndUptime = 301;
    pipeline.rollingContiguousSince = 300;
    Capture first = captureAt(300.2);
    first.sound = "cluck";
    first.holdsForSequence = true;
    first.triggerSampleOffset = 50;
    first.startSample = 44'100 - 100;
    Capture second = first;
    second.spoolID = Uuid::random();
    second.triggerUptime = 300.6;
    second.remainingPostSamples = 10;  // the call is still recording: the filing waits
    pipeline.sequenceHeld = {first};
    pipeline.pendingCaptures = {second};
    pipeline.sequenceFilings = {{"cluck", {300.2, 300.6}, {300.2, 300.6}, 2, 0.4, 1}};
    pipeline.fileReadySequences();
    ASSERT_EQ(pipeline.sequenceFilings.size(), 1u);

    pipeline.finish(true);
    ASSERT_EQ(fixture.saved->size(), 1u);
    EXPECT_TRUE(fixture.saved->front().sequence);
    EXPECT_EQ(fixture.saved->front().supersedes, std::vector<Uuid>{second.spoolID});
    EXPECT_TRUE(pipeline.sequenceFilings.empty());
}

}  // namespace
}  // namespace burlix
