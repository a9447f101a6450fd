#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "Burlix/clips/SpeechDropoutCapture.h"
#include "Burlix/controller/ListeningPorts.h"
#include "Burlix/review/RejectionCaptureThrottle.h"
#include "IntakeFixture.h"
#include "Platform/Log.h"

namespace burlix {
namespace native_report_intake_tests {
namespace {

using test::IntakeTest;

class NativeReportIntakeTest : public IntakeTest {
public:
    std::shared_ptr<RejectionCaptureThrottle> rejections = std::make_shared<RejectionCaptureThrottle>();
    BlockedCaptureThrottle blockedThrottle;
    bool dropoutCapture = true;
    double dropoutSpacing = 0;
    std::shared_ptr<CaptureRateLimit<int>> dropoutLimit = std::make_shared<CaptureRateLimit<int>>(30, 86'400, 1'000);
    std::vector<std::pair<std::string, bool>> named;  // clip and speech-sample flag

    Intake::NativeReportsWiring wiring() {
        Intake::NativeReportsWiring w;
        w.controller = controller;
        w.generation = 0;
        w.worker = worker;
        w.marks = marks;
        w.rejectionThrottle = rejections;
        w.blockedThrottle = &blockedThrottle;
        w.barrier = barrier;
        w.captureSpeechDropout = [this] { return dropoutCapture; };
        w.speechDropoutLimit = dropoutLimit;
        w.speechDropoutSpacing = [this] { return dropoutSpacing; };
        w.harvestCapSeconds = [] { return 4.0; };
        w.nameSounds = [this](const SavedPop& clip, bool speech) { named.emplace_back(clip.audioURL.string(), speech); };
        w.clock = clock.get();
        return w;
    }

    static RoviroSoundCandidate candidate(const RoviroSound& sound, float confidence, float power,
                                          CluckRejectionReasons reasons, bool ongoing = false) {
        return {sound, CluckCandidate{confidence, power, 5, reasons, ongoing}};
    }

    // Shows the sound's plot, with the sound switched on.
    void showPlot(const RoviroSound& sound) {
        RoviroSoundSettings settings = RoviroSoundSettings::defaults(sound);
        settings.enabled = true;
        controller->setRoviroSoundSettings(settings, sound, false);
        controller->roviroSoundVisibleForPlot = sound;
    }

    std::size_t plotted(const RoviroSound& sound) {
        const auto found = controller->roviroSoundHistories.find(sound);
        return found == controller->roviroSoundHistories.end() ? 0 : found->second->recognitions->size();
    }
};

// --- sound candidates ---

TEST_F(NativeReportIntakeTest, RejectedCandidatesAreThrottledPerSoundButAllPlotted) {
    showPlot(RoviroSound::cluck);
    auto take = Intake::makeSoundCandidateIntake(wiring());
    take(candidate(RoviroSound::cluck, 0.7f, 40, CluckRejectionReasons::power), 999.0, RoviroModelChoice::standard);
    take(candidate(RoviroSound::cluck, 0.7f, 40, CluckRejectionReasons::power), 999.3, RoviroModelChoice::standard);
    take(candidate(RoviroSound::cluck, 0.7f, 40, CluckRejectionReasons::power, true), 999.9, RoviroModelChoice::standard);
    main->runUntilIdle();
    ASSERT_EQ(worker->captures.size(), 1u) << "one clip per 0.5 s, none for an ongoing candidate";
    const ClipRequest& request = worker->captures[0];
    EXPECT_EQ(request.detectorName, "native-roviro-rejected: " + CluckRejectionReasons::power.summary(RoviroSound::cluck));
    EXPECT_EQ(request.sound, "cluck-rejected");
    EXPECT_EQ(request.source, PopEventSource::roviro);
    EXPECT_EQ(request.model, "standard");
    EXPECT_FALSE(request.triggerUptime) << "placed at the moment of the request";
    EXPECT_EQ(request.confidence, 0.7f);
    EXPECT_NEAR(*request.powerDBFS, 20 * std::log10(40.0 / 32768.0), 1e-4);
    EXPECT_EQ(plotted(RoviroSound::cluck), 3u);
}

TEST_F(NativeReportIntakeTest, CandidatesDuringPlaybackAreNeitherCapturedNorPlotted) {
    showPlot(RoviroSound::cluck);
    playBack(999.5, 1.0);
    Intake::makeSoundCandidateIntake(wiring())(candidate(RoviroSound::cluck, 0.7f, 40, CluckRejectionReasons::power), 999.0,
                                               RoviroModelChoice::standard);
    main->runUntilIdle();
    EXPECT_TRUE(worker->captures.empty());
    EXPECT_EQ(plotted(RoviroSound::cluck), 0u);
}

TEST_F(NativeReportIntakeTest, PlotRulesForCandidates) {
    struct Row {
        const char* name;
        RoviroSoundCandidate report;
        double at;
        bool plotted;
    };
    const auto reasons = CluckRejectionReasons::confidence;
    const std::vector<Row> rows = {
        {"confidence 0.45", candidate(RoviroSound::cluck, 0.45f, 100, reasons), 999.0, false},
        {"power exactly 15", candidate(RoviroSound::cluck, 0.9f, 15, reasons), 999.0, false},
        {"confidence 0.5, power 15.1", candidate(RoviroSound::cluck, 0.5f, 15.1f, reasons), 999.0, true},
        {"confidence above 1", candidate(RoviroSound::cluck, 1.01f, 100, reasons), 999.0, false},
        {"accepted, not continuous", candidate(RoviroSound::cluck, 0.9f, 100, {}), 999.0, false},
        {"power not a number", candidate(RoviroSound::cluck, 0.9f, std::nanf(""), reasons), 999.0, false},
        {"before the plot was cleared", candidate(RoviroSound::cluck, 0.9f, 100, reasons), 989.0, false},
    };
    showPlot(RoviroSound::cluck);
    controller->roviroSoundPlotsClearedAt[RoviroSound::cluck] = 990;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::size_t before = plotted(RoviroSound::cluck);
        controller->handleRoviroSoundCandidate(row.report, row.at);
        EXPECT_EQ(plotted(RoviroSound::cluck), before + (row.plotted ? 1 : 0));
    }
}

TEST_F(NativeReportIntakeTest, StaleOrUnshownCandidatesAreNotStored) {
    auto take = Intake::makeRejectedCluckIntake(wiring());
    const CluckCandidate rejected{0.9f, 100, 5, CluckRejectionReasons::cooldown, false};
    controller->roviroSoundVisibleForPlot = RoviroSound::hiss;
    take(rejected, 999.0, RoviroModelChoice::standard);
    main->runUntilIdle();
    EXPECT_EQ(plotted(RoviroSound::cluck), 0u) << "the plot shows another sound";

    showPlot(RoviroSound::cluck);
    take(rejected, 999.1, RoviroModelChoice::expanded);  // the model just replaced
    controller->roviroModelChangedAt = 999.5;
    take(rejected, 999.2, RoviroModelChoice::standard);  // stamped before the change
    main->runUntilIdle();
    EXPECT_EQ(plotted(RoviroSound::cluck), 0u);
    take(rejected, 999.6, RoviroModelChoice::standard);
    main->runUntilIdle();
    EXPECT_EQ(plotted(RoviroSound::cluck), 1u);
}

// --- samples and quiet hits ---

TEST_F(NativeReportIntakeTest, SamplesAreHeldForTheirCappedDurationAndNamedWhenSaved) {
    auto take = Intake::makeBackgroundIntake(wiring());
    HarvestInfo longSample;
    longSample.durationSeconds = 6;
    longSample.confidence = 0.8f;
    longSample.power = 0;
    take("speech-sample", longSample, 999.0, RoviroModelChoice::standard);
    take("background", HarvestInfo{}, 999.5, RoviroModelChoice::standard);
    ASSERT_EQ(worker->captures.size(), 2u);
    EXPECT_EQ(worker->captures[0].heldDuration, 4.45);
    EXPECT_EQ(worker->captures[0].detectorName, "native-roviro-speech-sample");
    EXPECT_EQ(worker->captures[0].sound, "speech-sample");
    EXPECT_NEAR(*worker->captures[0].powerDBFS, -897, 1);
    EXPECT_TRUE(worker->captures[0].harvest);
    EXPECT_EQ(worker->captures[1].heldDuration, 0.45);
    worker->finish(0, "/clips/s.flac");
    worker->finish(1, std::nullopt);
    EXPECT_EQ(named, (std::vector<std::pair<std::string, bool>>{{"/clips/s.flac", true}}));
}

TEST_F(NativeReportIntakeTest, SamplesAndQuietHitsTouchingPlaybackGetNoClip) {
    playBack(1001.0, 0.1);  // 1001.0 … 1001.5
    HarvestInfo sample;
    sample.durationSeconds = 0.6;
    Intake::makeBackgroundIntake(wiring())("speech-sample", sample, 1000.0, RoviroModelChoice::standard);  // to 1001.05
    QuietHit hit;
    hit.durationSeconds = 0.1;
    Intake::makeQuietHitIntake(wiring())(hit, 1001.9, RoviroModelChoice::standard);  // from 1001.55: clear
    ASSERT_EQ(worker->captures.size(), 1u);
    EXPECT_EQ(worker->captures[0].detectorName, "native-roviro-quiet");
    EXPECT_EQ(worker->captures[0].sound, "quiet");
    EXPECT_NEAR(*worker->captures[0].heldDuration, 0.55, 1e-9);
}

// --- blocked near misses and speech dropouts ---

TEST_F(NativeReportIntakeTest, BlockedNearMissesLeaveAMarkWhetherOrNotTheThrottleAllowsAClip) {
    auto take = Intake::makeBlockedNearMissIntake(wiring());
    RoviroBlockedNearMiss nearMiss{RoviroSound::cluck, 0.9f, 300, 10, RoviroSound::speech, 0.7f, 4};
    take(nearMiss, 999.0, RoviroModelChoice::standard);
    take(nearMiss, 1004.0, RoviroModelChoice::standard);  // within 10 s: refused
    ASSERT_EQ(marks->notes.size(), 2u);
    EXPECT_EQ(marks->notes[0].kind, DropoutMarks::Kind::blocked);
    ASSERT_EQ(worker->captures.size(), 1u);
    ASSERT_EQ(marks->saves.size(), 1u) << "the refused one is reported at once";
    EXPECT_EQ(marks->saves[0].first, marks->notes[1].mark);
    EXPECT_FALSE(marks->saves[0].second);

    const ClipRequest& request = worker->captures[0];
    EXPECT_EQ(request.detectorName, "native-roviro-blocked: speech (speech)");
    EXPECT_EQ(request.sound, "cluck-blocked");
    EXPECT_EQ(request.detectionID, marks->notes[0].detectionID);
    EXPECT_EQ(request.blocked, BlockedCaptureInfo::fromNearMiss(nearMiss));
    worker->finish(0, "/clips/b.flac");
    ASSERT_EQ(marks->saves.size(), 2u);
    EXPECT_EQ(marks->saves[1].second, std::filesystem::path("/clips/b.flac.json"));
}

TEST_F(NativeReportIntakeTest, SpeechDropoutsAreSpacedByTheStoredSpacingOrThirtySeconds) {
    struct Row {
        const char* name;
        bool capture;
        double spacing;
        std::vector<double> times;
        std::vector<bool> clips;
    };
    const std::vector<Row> rows = {
        {"no spacing stored", true, 0, {1000, 1020, 1030}, {true, false, true}},
        {"negative spacing", true, -5, {1000, 1029.9}, {true, false}},
        {"ten seconds", true, 10, {1000, 1010}, {true, true}},
        {"capture off", false, 10, {1000}, {false}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        dropoutCapture = row.capture;
        dropoutSpacing = row.spacing;
        dropoutLimit = std::make_shared<CaptureRateLimit<int>>(30, 86'400, 1'000);
        marks->dropouts.clear();
        worker->captures.clear();
        auto take = Intake::makeSpeechDropoutIntake(wiring());
        RoviroSpeechDropout dropout;
        dropout.gapStartFrame = 100;
        dropout.gapEndFrame = 107;
        for (double t : row.times) take(dropout, t, RoviroModelChoice::standard);
        ASSERT_EQ(marks->dropouts.size(), row.times.size()) << "every dropout is marked";
        std::size_t clips = 0;
        for (std::size_t index = 0; index < row.times.size(); ++index) {
            EXPECT_EQ(marks->dropouts[index].clipSaved, row.clips[index]) << index;
            clips += row.clips[index] ? 1 : 0;
            EXPECT_NEAR(marks->dropouts[index].gapStart, row.times[index] - 0.045, 1e-9);
            EXPECT_NEAR(marks->dropouts[index].gapEnd, row.times[index] + 0.06, 1e-9);
        }
        ASSERT_EQ(worker->captures.size(), clips);
        if (clips > 0) {
            EXPECT_EQ(worker->captures[0].detectorName, "native-roviro-speech-dropout");
            EXPECT_EQ(worker->captures[0].sound, "speech-dropout");
            EXPECT_TRUE(worker->captures[0].dropout);
        }
    }
}

// --- activity, blocker spans, partner reports, saved clips ---

TEST_F(NativeReportIntakeTest, BlockerSpansKeepTheLast1024AndAtLeastOneFrame) {
    auto take = Intake::makeBlockerSpanIntake(wiring());
    Log::Capture logs;
    const RoviroBlockerSpan span{RoviroSound::speech, 10, 20, 7, 0.876f, 412.6f};
    take(span, 999.5, 999.2, RoviroModelChoice::standard);  // ends before it starts
    main->runUntilIdle();
    ASSERT_EQ(controller->blockerLog.size(), 1u);
    EXPECT_DOUBLE_EQ(controller->blockerLog.entries()[0].duration, 0.015);
    const auto messages = logs.systemMessages();
    ASSERT_FALSE(messages.empty());
    EXPECT_NE(messages.back().find("Blocker sound=speech duration=0.015s evidence=7 peak=0.88 power=413"), std::string::npos)
        << messages.back();

    take(span, 999.0, 999.5, RoviroModelChoice::expanded);  // another model: dropped
    controller->audioCaptureGeneration = 1;
    take(span, 999.0, 999.5, RoviroModelChoice::standard);  // an older capture: dropped
    main->runUntilIdle();
    EXPECT_EQ(controller->blockerLog.size(), 1u);

    for (int index = 0; index < 1030; ++index) {
        RoviroBlockerSpan numbered = span;
        numbered.evidenceFrames = index;
        controller->recordBlockerSpan(numbered, 999.0, 999.1);
    }
    const auto entries = controller->blockerLog.entries();
    ASSERT_EQ(entries.size(), 1024u);
    EXPECT_EQ(entries.front().evidenceFrames, 6) << "the oldest kept is the 7th of the 1030";
    EXPECT_EQ(entries.back().evidenceFrames, 1029);
    EXPECT_NEAR(entries.back().duration, 0.115, 1e-9);
}

TEST_F(NativeReportIntakeTest, PartnerReportsOfAnOlderCaptureStillAdvanceTheBarrier) {
    auto take = Intake::makePartnerReportIntake(wiring());
    take(PartnerLookback::Report{}, 999.0, RoviroModelChoice::standard);
    controller->audioCaptureGeneration = 1;
    take(PartnerLookback::Report{}, 999.1, RoviroModelChoice::standard);
    controller.reset();
    take(PartnerLookback::Report{}, 999.2, RoviroModelChoice::standard);
    EXPECT_EQ(barrier->sent, 3);
    main->runUntilIdle();
    EXPECT_TRUE(barrier->allHandled());
}

TEST_F(NativeReportIntakeTest, ActivityOfTheCurrentCaptureReachesTheActivityHandler) {
    auto take = Intake::makeSoundActivityIntake(wiring());
    take(RoviroSoundActivity{RoviroSound::hum, 3, true}, 999.0, RoviroModelChoice::standard);
    main->runUntilIdle();
    EXPECT_EQ(controller->latestHeldActivity.count(RoviroSound::hum), 1u);
    controller->audioCaptureGeneration = 1;
    take(RoviroSoundActivity{RoviroSound::hum, 4, false}, 999.5, RoviroModelChoice::standard);
    main->runUntilIdle();
    EXPECT_EQ(controller->latestHeldActivity[RoviroSound::hum], 999.0) << "an older capture's report changes nothing";
}

TEST_F(NativeReportIntakeTest, EachSavedClipCountsOnceAndGoesToTranscription) {
    std::vector<std::string> transcribed;
    auto saved = Intake::makeSavedClipIntake(controller, [&](const SavedPop& clip) { transcribed.push_back(clip.audioURL); });
    const std::int64_t before = *controller->savedCount;
    saved(SavedPop{"/clips/a.flac", "/clips/a.json", std::nullopt, std::nullopt, std::nullopt});
    saved(SavedPop{"/clips/b.flac", "/clips/b.json", std::nullopt, std::nullopt, 2});
    main->runUntilIdle();
    EXPECT_EQ(*controller->savedCount, before + 2);
    EXPECT_EQ(transcribed.size(), 2u);
    controller.reset();
    saved(SavedPop{"/clips/c.flac", "/clips/c.json", std::nullopt, std::nullopt, std::nullopt});
    main->runUntilIdle();
    EXPECT_EQ(transcribed.size(), 3u) << "transcription does not wait for the controller";
}

// --- the reports as listening wires them for one capture ---

TEST_F(NativeReportIntakeTest, EachCaptureWiresEveryReportWithAFreshRejectionThrottle) {
    CaptureIntake intake;
    intake.clipRequests = worker;
    intake.tickets = tickets;
    intake.barrier = barrier;
    CaptureWiring capture;
    capture.controller = controller;
    capture.intake = &intake;

    const auto first = nativeIntakeCallbacks(capture);
    const bool everyReport = first.onLiveFrame && first.onRejectedCluck && first.onBackground && first.onQuietHit &&
                             first.onSoundCandidate && first.onBlockedNearMiss && first.onSpeechDropout &&
                             first.onSoundActivity && first.onBlockerSpan && first.onPartnerReport && first.onDetection;
    ASSERT_TRUE(everyReport);

    const auto rejected = candidate(RoviroSound::cluck, 0.7f, 40, CluckRejectionReasons::power);
    first.onSoundCandidate(rejected, 999.0, RoviroModelChoice::standard);
    first.onSoundCandidate(rejected, 999.1, RoviroModelChoice::standard);
    EXPECT_EQ(worker->captures.size(), 1u) << "one rejected clip per sound every 0.5 s within a capture";

    // A restarted capture forgets the last rejected captures.
    capture.generation = 1;
    const auto second = nativeIntakeCallbacks(capture);
    second.onSoundCandidate(rejected, 999.2, RoviroModelChoice::standard);
    EXPECT_EQ(worker->captures.size(), 2u);
    main->runUntilIdle();
}

// A capture's detections ask the controller's own set of sequence sounds, which it refills as
// the sound settings change: the calls of a counted sequence are held back for its one clip.
TEST_F(NativeReportIntakeTest, EachCaptureHoldsTheCallsOfTheControllersSequenceSounds) {
    CaptureIntake intake;
    intake.clipRequests = worker;
    intake.tickets = tickets;
    intake.barrier = barrier;
    CaptureWiring capture;
    capture.controller = controller;
    capture.intake = &intake;
    const auto callbacks = nativeIntakeCallbacks(capture);

    RoviroDetection cluck;
    cluck.label = "cluck";
    cluck.confidence = 0.9f;
    cluck.power = 400;
    cluck.frameIndex = 77;
    callbacks.onDetection(cluck, 999.0, RoviroModelChoice::standard);
    controller->sequenceClipSounds->replace({"cluck"});
    callbacks.onDetection(cluck, 999.5, RoviroModelChoice::standard);
    main->runUntilIdle();
    ASSERT_EQ(worker->captures.size(), 2u);
    EXPECT_FALSE(worker->captures[0].holdsForSequence) << "a cluck counted once is saved by itself";
    EXPECT_TRUE(worker->captures[1].holdsForSequence);
}

TEST(SpeechDropoutCaptureTest, TheSwitchIsReadOnceAndTheSpacingFallsBackToThirtySeconds) {
    UserDefaults defaults;
    ASSERT_TRUE(defaults.set("captureSpeechDropout", true));
    EXPECT_TRUE(SpeechDropoutCapture::isEnabled(&defaults));
    ASSERT_TRUE(defaults.set("captureSpeechDropout", false));
    EXPECT_TRUE(SpeechDropoutCapture::isEnabled(&defaults)) << "the first reading is kept";
    SpeechDropoutCapture::setEnabled(false);
    EXPECT_FALSE(SpeechDropoutCapture::isEnabled(&defaults));

    struct Row {
        const char* name;
        std::optional<double> stored;
        double spacing;
    };
    const Row rows[] = {
        {"absent", std::nullopt, 30},
        {"zero", 0.0, 30},
        {"negative", -1.0, 30},
        {"not a number", std::numeric_limits<double>::quiet_NaN(), 30},
        {"one of the choices", 5.0, 5},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        UserDefaults store;
        // A store that refuses a value it cannot keep leaves it absent, which reads the same.
        if (row.stored) (void)store.set("speechDropoutSpacing", *row.stored);
        EXPECT_EQ(SpeechDropoutCapture::spacingSeconds(store), row.spacing);
    }
}

}  // namespace
}  // namespace native_report_intake_tests
}  // namespace burlix
