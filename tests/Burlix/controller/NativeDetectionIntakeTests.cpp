#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "IntakeFixture.h"
#include "Platform/Log.h"

namespace burlix {
namespace native_detection_intake_tests {
namespace {

using test::IntakeTest;

class NativeDetectionIntakeTest : public IntakeTest {
public:
    bool echoes = false;
    std::shared_ptr<BlockedCaptureChoice> blockedChoice = std::make_shared<BlockedCaptureChoice>();
    BlockedCaptureThrottle throttle;
    std::shared_ptr<SequenceClipSounds> sequenceSounds = std::make_shared<SequenceClipSounds>();
    std::optional<std::string> liveModelName;
    std::int64_t generation = 0;

    NativeDetectionCallback intake() {
        Intake::NativeDetectionWiring wiring;
        wiring.liveModelName = liveModelName;
        wiring.marks = marks;
        wiring.controller = controller;
        wiring.shadowCompletions = controller->shadowCompletions;
        wiring.popSourcePolicy = policy;
        wiring.timingTracker = tracker;
        wiring.recognitionSettings = [] {
            RoviroRecognizerSettings settings = RoviroRecognizerSettings::defaults();
            settings.popProbabilityThreshold = 0.9f;
            settings.popPowerThreshold = 120;
            return settings;
        };
        wiring.eventBridge = bridge;
        wiring.echo = [this](const std::string&, double) { return echoes; };
        wiring.worker = worker;
        wiring.popBlockedCaptures = blockedChoice;
        wiring.blockedThrottle = &throttle;
        wiring.sequenceClipSounds = sequenceSounds;
        wiring.barrier = barrier;
        wiring.tickets = tickets;
        wiring.generation = generation;
        wiring.clock = clock.get();
        return Intake::makeNativeDetectionIntake(std::move(wiring));
    }

    static RoviroDetection detection(std::string label, float confidence = 0.95f, float power = 400) {
        RoviroDetection d;
        d.label = std::move(label);
        d.confidence = confidence;
        d.power = power;
        d.frameIndex = 77;
        return d;
    }

    void requireCalls(int calls) {
        RoviroSoundSettings settings = RoviroSoundSettings::defaults(RoviroSound::pop);
        settings.requiredCalls = calls;
        bridge->updateSequenceSettings(settings, 0.12);
    }
};

struct PopCase {
    const char* name;
    std::function<void(NativeDetectionIntakeTest&)> arrange;
    int clicks;
    std::optional<std::string> detectorName;  // of the clip; none: no clip
    std::string disposition;                  // the final one
    std::string outcome;                      // word and detail in the log line
    std::int64_t counted;
    std::vector<std::string> mainCalls;
};

void PrintTo(const PopCase& c, std::ostream* out) { *out << c.name; }

class NativePopResultTest : public NativeDetectionIntakeTest, public ::testing::WithParamInterface<PopCase> {};

TEST_P(NativePopResultTest, DecidesClipRecordAndDisposition) {
    const PopCase& c = GetParam();
    c.arrange(*this);
    worker->atOnce = [this] { return clicks; };
    Log::Capture logs;
    intake()(detection("pop"), 999.5, RoviroModelChoice::standard);
    EXPECT_EQ(clicks, c.clicks);
    ASSERT_EQ(tickets->opened.size(), 1u);
    auto& ticket = *tickets->opened[0];
    EXPECT_EQ(ticket.reasons, std::vector<std::string>{"detection processing"});
    // A pop that clicks has its capture's first record written before the click, and its
    // request continues that record; no other pop has one.
    ASSERT_EQ(worker->recordedAtOnce.size(), static_cast<std::size_t>(c.clicks));
    for (const auto& [detection, clicksBefore] : worker->recordedAtOnce) {
        EXPECT_EQ(detection, ticket.id());
        EXPECT_EQ(clicksBefore, 0);
    }
    ASSERT_EQ(worker->captures.size(), c.detectorName ? 1u : 0u);
    if (c.detectorName) {
        const ClipRequest& request = worker->captures[0];
        EXPECT_EQ(request.spoolID.has_value(), c.clicks == 1);
        EXPECT_EQ(request.detectorName, *c.detectorName);
        EXPECT_EQ(request.source, PopEventSource::roviro);
        EXPECT_EQ(request.model, "standard");
        EXPECT_EQ(request.detectionID, ticket.id());
        EXPECT_EQ(request.triggerUptime, 999.5);
        ASSERT_TRUE(request.recognition);
        EXPECT_EQ(*request.recognition, (PopRecognitionDiagnostics{0.95f, 400, 0.9f, 120, 77}));
        EXPECT_EQ(ticket.completions, 0) << "completed by the clip";
        worker->finish(0, "/clips/p.flac");
    }
    EXPECT_EQ(ticket.completions, 1);
    ASSERT_EQ(marks->saves.size(), 1u) << "the fired mark learns of the clip or of none";
    EXPECT_EQ(marks->saves[0].second.has_value(), c.detectorName.has_value());

    main->runUntilIdle();
    EXPECT_TRUE(barrier->allHandled());
    if (c.disposition.empty()) {
        EXPECT_GT(ticket.reasons.size(), 1u) << "the review card decides the final disposition";
    } else {
        EXPECT_EQ(ticket.reasons.back(), c.disposition);
    }
    EXPECT_EQ(*controller->detectionCount, c.counted);
    std::vector<std::string> mainCalls;
    for (const auto& call : services->calls) {
        if (call.rfind("shadow", 0) != 0) mainCalls.push_back(call);
    }
    EXPECT_EQ(mainCalls, c.mainCalls);
    const auto plot = controller->roviroSoundHistories.find(RoviroSound::pop);
    const std::int64_t plotted = plot == controller->roviroSoundHistories.end() ? 0 : *plot->second->acceptedCount;
    EXPECT_EQ(plotted, c.mainCalls.empty() ? 0 : 1);
    if (c.outcome.empty()) {
        EXPECT_TRUE(ticket.records.empty());
    } else {
        ASSERT_EQ(ticket.records.size(), 1u) << "the record goes to the registered ticket";
        const DetectionRecordFields& record = ticket.records[0];
        const std::string word = c.outcome.substr(0, c.outcome.find(' '));
        EXPECT_EQ(record.outcome, word);
        EXPECT_EQ(record.power, 400.0f);
        EXPECT_EQ(record.model, "standard");
        EXPECT_EQ(record.latencySeconds, 0.5);
        const auto messages = logs.systemMessages();
        const std::string expected = "outcome=" + c.outcome + " since=-";
        EXPECT_TRUE(std::any_of(messages.begin(), messages.end(),
                                [&](const std::string& m) { return m.find(expected) != std::string::npos; }))
            << expected;
    }
}

INSTANTIATE_TEST_SUITE_P(
    BridgeResults, NativePopResultTest,
    ::testing::Values(
        PopCase{"clicked", [](auto&) {}, 1, "native-roviro", "", "accepted", 1, {"ripple roviro"}},
        PopCase{"typingChosen",
                [](auto& self) {
                    self.suppression = PopSuppression::of(PopSuppression::Kind::typing);
                    self.blockedChoice->setCategories({BlockedCaptureCategory::typing});
                },
                0, "native-roviro-blocked: typing (typing guard)", "pop suppressed or not submitted",
                "blocked (typing guard)", 0, {}},
        PopCase{"typingNotChosen",
                [](auto& self) {
                    self.suppression = PopSuppression::of(PopSuppression::Kind::typing);
                    self.blockedChoice->setCategories({BlockedCaptureCategory::speech});
                },
                0, std::nullopt, "pop suppressed or not submitted", "blocked (typing guard)", 0, {}},
        PopCase{"speechChosenButThrottled",
                [](auto& self) {
                    self.suppression = PopSuppression::of(PopSuppression::Kind::speech);
                    self.blockedChoice->setCategories({BlockedCaptureCategory::speech});
                    self.throttle.limit.allow({RoviroSound::pop, BlockedCaptureCategory::speech}, 995);
                },
                0, std::nullopt, "pop suppressed or not submitted", "blocked (speech guard (Quennivar))", 0, {}},
        PopCase{"meetingWhateverTheChoice",
                [](auto& self) {
                    self.suppression = PopSuppression::of(PopSuppression::Kind::meeting);
                    self.blockedChoice->setCategories({BlockedCaptureCategory::speech, BlockedCaptureCategory::typing});
                },
                0, std::nullopt, "pop suppressed or not submitted", "blocked (meeting guard)", 0, {}},
        PopCase{"echo", [](auto& self) { self.echoes = true; }, 0, std::nullopt, "pop suppressed or not submitted",
                "blocked (same recognizer's echo)", 0, {}},
        PopCase{"sourcePolicyOff", [](auto& self) { self.policy->setRoviroEnabled(false); }, 0, std::nullopt,
                "pop suppressed or not submitted", "ignored (not submitted)", 0, {}},
        PopCase{"sequenceProgress", [](auto& self) { self.requireCalls(3); }, 0, "native-roviro", "pop sequence progress",
                "accepted (sequence 1 of 3)", 1, {}},
        PopCase{"clickFailed", [](auto& self) { self.clickSucceeds = false; }, 1, "native-roviro", "click failed",
                "failed (click failed (Accessibility permission))", 1, {}},
        PopCase{"runawayStopped", [](auto& self) { self.controller->isPopRunawayStopped.set(true); }, 1, "native-roviro",
                "pop disabled or stopped", "", 0, {}}),
    [](const ::testing::TestParamInfo<PopCase>& caseInfo) { return std::string(caseInfo.param.name); });

TEST_F(NativeDetectionIntakeTest, BlockedPopClipCarriesTheGuardsRecord) {
    suppression = PopSuppression::of(PopSuppression::Kind::typing);
    blockedChoice->setCategories({BlockedCaptureCategory::typing});
    intake()(detection("pop", 0.96f, 300), 999.5, RoviroModelChoice::standard);
    ASSERT_EQ(worker->captures.size(), 1u);
    const ClipRequest& request = worker->captures[0];
    EXPECT_EQ(request.sound, "pop-blocked");
    EXPECT_EQ(request.confidence, 0.96f);
    ASSERT_TRUE(request.blocked);
    EXPECT_EQ(*request.blocked, BlockedCaptureInfo::guardBlocked(BlockedCaptureCategory::typing, "typing guard", 0.96f, 300));
    EXPECT_EQ(request.blocked->gapSeconds, 0);
}

TEST_F(NativeDetectionIntakeTest, TheSecondOfThreeCallsIsProgressTwoOfThree) {
    requireCalls(3);
    auto take = intake();
    Log::Capture logs;
    take(detection("pop"), 999.0, RoviroModelChoice::standard);
    take(detection("pop"), 999.4, RoviroModelChoice::standard);
    main->runUntilIdle();
    EXPECT_EQ(worker->captures.size(), 2u);
    EXPECT_EQ(*controller->detectionCount, 2);
    ASSERT_EQ(tickets->opened[1]->records.size(), 1u);
    EXPECT_EQ(tickets->opened[1]->records[0].reason, "sequence 2 of 3");
    EXPECT_EQ(tickets->opened[1]->reasons.back(), "pop sequence progress");
}

TEST_F(NativeDetectionIntakeTest, ClickedPopsArePlottedWithTheirRunningNumbers) {
    auto take = intake();
    for (double at : {999.0, 999.5, 1000.0}) take(detection("pop"), at, RoviroModelChoice::standard);
    main->runUntilIdle();
    const auto& plot = controller->roviroSoundHistory(RoviroSound::pop);
    EXPECT_EQ(*plot.acceptedCount, 3);
    std::vector<std::optional<std::int64_t>> numbers;
    for (const CluckRecognition& sample : *plot.recognitions) numbers.push_back(sample.cluckNumber);
    EXPECT_EQ(numbers, (std::vector<std::optional<std::int64_t>>{1, 2, 3}));
}

TEST_F(NativeDetectionIntakeTest, EchoedPopPairsTheTemplateClipWithTheEchoReason) {
    echoes = true;
    liveModelName = "my_pops";
    tracker->submit(PopEventSource::native, 999.45);
    intake()(detection("pop"), 999.5, RoviroModelChoice::trained);
    EXPECT_TRUE(worker->captures.empty());
    ASSERT_EQ(worker->pairings.size(), 1u);
    EXPECT_EQ(worker->pairings[0].source, PopEventSource::native);
    EXPECT_EQ(worker->pairings[0].at, 999.45);
    EXPECT_EQ(worker->pairings[0].info.held, "same recognizer's echo");
    EXPECT_EQ(worker->pairings[0].info.model, "my_pops");
    EXPECT_EQ(worker->pairings[0].info.confidence, 0.95f);
}

TEST_F(NativeDetectionIntakeTest, OtherSoundsGetAClipAndReachDetectionHandling) {
    RoviroSoundSettings cluck = RoviroSoundSettings::defaults(RoviroSound::cluck);
    cluck.requiredCalls = 2;
    sequenceSounds->replace(SequenceClipSounds::sounds({{RoviroSound::cluck, cluck}}));
    auto take = intake();
    RoviroDetection d = detection("cluck", 0.8f, 0);
    d.blockerAgeFrames = {{RoviroSound::speech, 100}};
    take(d, 999.5, RoviroModelChoice::standard);
    take(detection("hum"), 999.6, RoviroModelChoice::standard);
    ASSERT_EQ(worker->captures.size(), 2u);
    const ClipRequest& request = worker->captures[0];
    EXPECT_EQ(request.detectorName, "native-roviro");
    EXPECT_EQ(request.sound, "cluck");
    EXPECT_EQ(request.confidence, 0.8f);
    EXPECT_FALSE(request.recognition);
    EXPECT_TRUE(request.holdsForSequence);
    EXPECT_FALSE(request.held);
    EXPECT_NEAR(*request.powerDBFS, -897, 1) << "silence is a floor, not minus infinity";
    EXPECT_TRUE(worker->captures[1].held) << "a hum is continuous";
    EXPECT_FALSE(worker->captures[1].holdsForSequence);
    ASSERT_EQ(marks->notes.size(), 2u);
    EXPECT_EQ(marks->notes[0].kind, DropoutMarks::Kind::fired);
    EXPECT_EQ(marks->notes[0].detectionID, tickets->opened[0]->id());

    main->runUntilIdle();
    EXPECT_TRUE(barrier->allHandled()) << "detection handling marks both handled";
    EXPECT_NE(tickets->opened[0]->reasons.back(), "diagnostic sound");
    EXPECT_EQ(clicks, 0);
}

TEST_F(NativeDetectionIntakeTest, SpeechAndNothingLabelsGetNoMarkAndNoClip) {
    auto take = intake();
    take(detection("speech"), 999.5, RoviroModelChoice::standard);
    const auto nothing = ModelChoice::nothingLabels(RoviroModelChoice::standard);
    ASSERT_FALSE(nothing.empty());
    take(detection(*nothing.begin()), 999.6, RoviroModelChoice::standard);
    EXPECT_TRUE(worker->captures.empty());
    EXPECT_TRUE(marks->notes.empty());
    EXPECT_EQ(tickets->opened[0]->completions, 1);
    EXPECT_EQ(tickets->opened[1]->completions, 1);
    main->runUntilIdle();
    EXPECT_TRUE(barrier->allHandled());
    EXPECT_NE(tickets->opened[0]->reasons.back(), "diagnostic sound") << "speech still reaches detection handling";
}

TEST_F(NativeDetectionIntakeTest, StaleReportsAreDroppedAndReleaseTheirSequenceClips) {
    struct Stale {
        const char* name;
        std::function<void(NativeDetectionIntakeTest&)> change;
        double at;
    };
    const std::vector<Stale> cases = {
        {"capture restarted", [](auto& self) { self.controller->audioCaptureGeneration += 1; }, 999.5},
        {"model switched", [](auto& self) { self.controller->roviroModel.set(RoviroModelChoice::expanded); }, 999.5},
        {"older than the model change", [](auto& self) { self.controller->roviroModelChangedAt = 999.6; }, 999.5},
        {"time not a number", [](auto&) {}, std::numeric_limits<double>::quiet_NaN()},
    };
    for (const Stale& c : cases) {
        SCOPED_TRACE(c.name);
        controller->audioCaptureGeneration = 0;
        controller->roviroModel.set(RoviroModelChoice::standard);
        controller->roviroModelChangedAt = -std::numeric_limits<double>::infinity();
        const std::size_t before = tickets->opened.size();
        const std::size_t capturesBefore = worker->captures.size();
        intake()(detection("cluck"), c.at, RoviroModelChoice::standard);
        c.change(*this);
        main->runUntilIdle();
        ASSERT_EQ(tickets->opened.size(), before + 1);
        EXPECT_EQ(tickets->opened.back()->reasons.back(), "model or capture changed");
        EXPECT_EQ(clipWorker.released, std::vector<std::string>{"cluck"});
        clipWorker.released.clear();
        EXPECT_TRUE(barrier->allHandled());
        EXPECT_EQ(worker->captures.size(), std::isfinite(c.at) ? capturesBefore + 1 : capturesBefore) << "no clip of an unplaceable time";
    }
}

TEST_F(NativeDetectionIntakeTest, AGoneControllerStillClicksAndCapturesAndSettlesTheBarrier) {
    auto take = intake();
    controller.reset();
    take(detection("pop"), 999.5, RoviroModelChoice::standard);
    EXPECT_EQ(clicks, 1);
    ASSERT_EQ(worker->captures.size(), 1u);
    worker->finish(0, "/clips/p.flac");
    main->runUntilIdle();
    EXPECT_EQ(tickets->opened[0]->reasons.back(), "controller stopped");
    EXPECT_TRUE(barrier->allHandled());
    EXPECT_TRUE(services->calls.empty());
}

TEST_F(NativeDetectionIntakeTest, PlaybackDropsBeforeATicketOrIgnoresAtTheDetectionTime) {
    auto take = intake();
    playBack(999.0, 0.1);  // 999.0 ... 999.5
    take(detection("pop"), 999.2, RoviroModelChoice::standard);
    EXPECT_TRUE(tickets->opened.empty());
    EXPECT_EQ(barrier->sent, 0) << "no barrier number either";

    // Playback that begins after the worker half but covers the detection time.
    take(detection("cluck"), 999.8, RoviroModelChoice::standard);
    playBack(999.7, 0.5);
    main->runUntilIdle();
    ASSERT_EQ(tickets->opened.size(), 1u);
    EXPECT_EQ(tickets->opened[0]->reasons.back(), "ignored playback");
    EXPECT_TRUE(barrier->allHandled());

}

TEST_F(NativeDetectionIntakeTest, ClipCompletionReachesTheLiveShadowCaptureOnce) {
    intake()(detection("cluck"), 999.5, RoviroModelChoice::standard);
    worker->finish(0, "/clips/c.flac");
    main->runUntilIdle();
    std::vector<std::optional<SavedPop>> clips;
    controller->liveShadowCaptures.whenComplete("cluck", 999.5, [&](const std::optional<SavedPop>& clip) { clips.push_back(clip); });
    ASSERT_EQ(clips.size(), 1u);
    ASSERT_TRUE(clips[0]);
    EXPECT_EQ(clips[0]->audioURL, std::filesystem::path("/clips/c.flac"));
    EXPECT_EQ(controller->liveShadowCaptures.completedCount(), 1u) << "completed once, not twice";
    EXPECT_EQ(marks->saves.at(0).second, std::filesystem::path("/clips/c.flac.json"));
}

}  // namespace
}  // namespace native_detection_intake_tests
}  // namespace burlix
