#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <cmath>
#include <optional>
#include <memory>
#include <vector>

#include "Burlix/clips/CaptureSpool.h"
#include "Burlix/clips/PopAudioPipeline.h"
#include "BurlixCore/support/TestRun.h"
#include "Platform/Clock.h"
#include "Platform/Dispatch.h"
#include "tests/Burlix/clips/PopAudioPipelineSaveSupport.h"
#include "tests/BurlixCore/clips/ClipFileTools.h"

namespace burlix {
namespace pop_audio_pipeline_finishing_tests {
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
    // One bit off the trigger is another trigger.
    const double nextTrigger = std::nextafter(200.0, 201.0);
    Capture nearly = captureAt(nextTrigger);
    nearly.remainingPostSamples = 10;
    pipeline.pendingCaptures = {ordinary, shadow, otherSource, nearly};
    int released = 0;
    Capture waiting = captureAt(200);
    waiting.onCompletion = [&released](const SavedPop*) { ++released; };
    pipeline.waitingCaptures = {waiting, captureAt(nextTrigger)};

    pipeline.pairCapture(PopEventSource::roviro, 200, result("paired"));
    EXPECT_EQ(pipeline.pendingCaptures[0].pairedRoviro, result("paired"));
    EXPECT_FALSE(pipeline.pendingCaptures[0].savesAfterUptime);
    EXPECT_FALSE(pipeline.pendingCaptures[1].pairedRoviro);
    EXPECT_FALSE(pipeline.pendingCaptures[2].pairedRoviro);
    EXPECT_FALSE(pipeline.pendingCaptures[3].pairedRoviro);
    // The waiting capture of that trigger is released with the result; the other keeps waiting.
    ASSERT_EQ(pipeline.waitingCaptures.size(), 1u);
    EXPECT_EQ(pipeline.waitingCaptures.front().triggerUptime, nextTrigger);
    fixture.saveExecutor->runUntilIdle();
    ASSERT_EQ(fixture.saved->size(), 1u);
    EXPECT_EQ(fixture.saved->front().pairedRoviro, result("paired"));
    // A second result for the same trigger finds nothing left to release.
    pipeline.pairCapture(PopEventSource::roviro, 200, result("again"));
    fixture.saveExecutor->runUntilIdle();
    EXPECT_EQ(released, 1);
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

    // An entry whose expiry is not later than now is void even before anything removed it; an
    // unknown one was never there. Neither saves anything.
    for (const Uuid& missing : {expired, Uuid::random()}) {
        *answer = {};
        pipeline.commitPreparedCapture(missing, done, {}, *fixture.clock);
        EXPECT_TRUE(answer->called);
        EXPECT_EQ(answer->pressedAt, fixture.clock->now());
        EXPECT_EQ(answer->seconds, 0);
    }
    EXPECT_EQ(pipeline.preparedCaptures.count(expired), 0u);
    fixture.saveExecutor->runUntilIdle();
    EXPECT_TRUE(fixture.saved->empty());

    *answer = {};
    pipeline.commitPreparedCapture(live, done, {}, *fixture.clock);
    EXPECT_FALSE(answer->called);  // answers once saved
    fixture.saveExecutor->runUntilIdle();
    EXPECT_TRUE(answer->called);
    EXPECT_EQ(answer->pressedAt, kept.detectedAt + std::chrono::seconds(3));
    EXPECT_EQ(answer->seconds, 3);
    ASSERT_EQ(pipeline.recentClipSpans.size(), 1u);
    EXPECT_EQ(pipeline.recentClipSpans.front().start, now - 3 - 0.35);
    EXPECT_EQ(pipeline.recentClipSpans.front().end, now);

    // A recorded key press is the press time; a second commit of the same entry finds nothing.
    const Uuid pressed = Uuid::random();
    Capture withPress = captureAt(now - 1);
    withPress.missedPressedAt = kept.detectedAt + std::chrono::milliseconds(1'234);
    pipeline.preparedCaptures[pressed] = {withPress, now + 10, 1};
    int answers = 0;
    auto counted = [answer, &answers](const SavedPop* saved, Clock::Date pressedAt, double seconds) {
        ++answers;
        *answer = {saved == nullptr, pressedAt, seconds};
    };
    pipeline.commitPreparedCapture(pressed, counted, {}, *fixture.clock);
    fixture.saveExecutor->runUntilIdle();
    EXPECT_EQ(answer->pressedAt, *withPress.missedPressedAt);
    pipeline.commitPreparedCapture(pressed, counted, {}, *fixture.clock);
    EXPECT_EQ(answers, 2);
    EXPECT_EQ(answer->seconds, 0);
    EXPECT_EQ(fixture.saved->size(), 2u);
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
    int completed = 0;
    for (Capture* each : {&pending, &pendingCall, &heldCall, &waiting}) {
        each->onCompletion = [&completed](const SavedPop*) { ++completed; };
    }
    pipeline.pendingCaptures = {pending, pendingCall};
    pipeline.sequenceHeld = {heldCall};
    pipeline.waitingCaptures = {harvest, waiting};
    bool missedTold = false;
    Capture missed = captureAt(295);
    missed.onCompletion = [&missedTold](const SavedPop*) { missedTold = true; };
    const Uuid missedID = Uuid::random();
    pipeline.preparedCaptures[missedID] = {missed, 1e9, 5};

    pipeline.finish(true);
    EXPECT_TRUE(harvestDropped);
    EXPECT_FALSE(missedTold);
    // The forgotten missed call reports nothing saved when it is committed later.
    std::optional<bool> committedAClip;
    double committedSeconds = -1;
    pipeline.commitPreparedCapture(
        missedID,
        [&](const SavedPop* saved, Clock::Date, double seconds) {
            committedAClip = saved != nullptr;
            committedSeconds = seconds;
        },
        {}, *fixture.clock);
    EXPECT_EQ(committedAClip, false);
    EXPECT_EQ(committedSeconds, 0);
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
    EXPECT_EQ(completed, 4);
    // A finished pipeline holds nothing: finishing again saves nothing more.
    pipeline.finish(true);
    EXPECT_EQ(fixture.saved->size(), 4u);
    EXPECT_EQ(completed, 4);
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

// The real save: finishing with a wait returns once the clips are on disk; a filed sequence is
// one clip the tools accept, with its calls in the sidecar, and a call without a filing is a clip
// of its own.
TEST(PopAudioPipelineFinishing, WaitingForWritesFindsTheMergedClipOnDisk) {
    test::SaveFixture f;
    PopAudioPipeline::Configuration configuration = f.configuration;
    configuration.save = nullptr;
    configuration.services = f.context().services;
    PopAudioPipeline pipeline(configuration);
    pipeline.rollingSamples.assign(88'200, 0.001f);
    pipeline.totalSamples = 88'200;
    pipeline.rollingEndUptime = 102;
    pipeline.rollingContiguousSince = 100;

    // Two calls 0.4 s apart, the second still recording, and a lone call of another sequence.
    Capture first = f.sequenceCall(100.5, 22'050);
    Capture second = f.sequenceCall(100.9, 39'690);
    second.samples.resize(second.samples.size() - 1'000);
    second.remainingPostSamples = 1'000;
    Capture lone = f.sequenceCall(101.4, 61'740);
    std::map<Uuid, std::optional<SavedPop>> completions;
    for (Capture* each : {&first, &second, &lone}) {
        each->onCompletion = [&completions, id = each->spoolID](const SavedPop* saved) {
            ASSERT_TRUE(saved);
            EXPECT_FALSE(completions.contains(id)) << "completed once";
            completions[id] = *saved;
        };
        pipeline.checkpoint(*each);
    }
    pipeline.sequenceHeld = {first, lone};
    pipeline.pendingCaptures = {second};
    pipeline.sequenceFilings = {{"horse_call", {100.5, 100.9}, {100.5, 100.9}, 2, 0.4, 1.5}};

    pipeline.finish(true);
    ASSERT_EQ(completions.size(), 3u);
    const SavedPop& merged = *completions[first.spoolID];
    EXPECT_EQ(completions[second.spoolID]->audioURL, merged.audioURL);
    EXPECT_FALSE(merged.sequencePosition) << "the clip stands for the first call";
    EXPECT_EQ(completions[second.spoolID]->sequencePosition, 2);
    EXPECT_NE(completions[lone.spoolID]->audioURL, merged.audioURL);

    EXPECT_TRUE(test::flacAccepts(merged.audioURL));
    const auto jq = [&](const std::string& filter) {
        return test::runTool("jq -c " + test::quoted(filter) + " " + test::quoted(merged.metadataURL)).output;
    };
    EXPECT_EQ(jq(".sequence | [.position, .of, .outcome, .gap, .window]"), "[1,2,\"completed\",0.4,1.5]\n");
    // The window runs from the first call's pre-trigger audio to the second call's end.
    EXPECT_EQ(jq("[.sequence.calls[] | [.position, .captured, .offsetSeconds]]"), "[[1,true,0.35],[2,true,0.75]]\n");
    EXPECT_EQ(jq(".sequence.calls[1].detectionID"), "\"" + second.detectionID->uuidString() + "\"\n");
    EXPECT_EQ(test::runTool("metaflac --show-total-samples " + test::quoted(merged.audioURL)).output,
              std::to_string(39'690 + 19'845 - (22'050 - 15'434)) + "\n");
    EXPECT_TRUE(f.records().empty()) << "the merged clip's record took its calls' records with it";
}

TEST(PopAudioPipelineFinishingDeathTest, WaitingForWritesOnTheSaveQueueStopsTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Fixture fixture;
            PopAudioPipeline& pipeline = *fixture.pipeline;
            pipeline.saveQueue().async([&pipeline] { pipeline.finish(true); });
            fixture.saveExecutor->runUntilIdle();
        },
        "wait for itself");
}

}  // namespace
}  // namespace pop_audio_pipeline_finishing_tests
}  // namespace burlix
