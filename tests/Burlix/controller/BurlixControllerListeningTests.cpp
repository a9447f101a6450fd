// Listening start-up, the audio fan-out, the native worker's status, supervision and shutdown,
// on an in-memory audio hardware layer, a manual main actor and a fake clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "Burlix/controller/DetectionFixture.h"
#include "Burlix/controller/ListeningFixture.h"
#include "Burlix/guards/RoviroGuardSettings.h"
#include "Burlix/persistence/PersistenceFlush.h"
#include "Platform/Log.h"

namespace burlix {
namespace burlix_controller_listening_tests {
namespace {

using test::ListeningTest;

std::size_t countPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
    return std::size_t(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.starts_with(prefix); }));
}

bool containsLine(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// --- start-up and capture wiring ---

TEST_F(ListeningTest, StartOpensTheChosenDeviceConfiguresEveryWorkerAndListens) {
    BurlixController& c = build();
    c.inputDeviceUID.set("usb-headset-1");  // before start: stored, nothing opened
    EXPECT_FALSE(c.hasAudioCapture());
    c.start();
    main->runUntilIdle();

    EXPECT_TRUE(c.hasAudioCapture());
    EXPECT_TRUE(*c.isListening);
    EXPECT_EQ(*c.currentInputName, "USB Headset");
    EXPECT_EQ(c.currentInputRawName, "USB Headset");
    EXPECT_EQ(*c.actualAudioCallbackFrames, 1024);  // the stored buffer size's request, granted
    EXPECT_EQ(*c.audioInputSampleRate, 48000.0);
    const auto lines = log.take();
    EXPECT_EQ(countPrefix(lines, "template.configure 48000"), 1u);
    EXPECT_EQ(countPrefix(lines, "live.configure 48000"), 1u);
    EXPECT_EQ(countPrefix(lines, "shadow.configure 48000 disabled"), 1u);  // no shadow model chosen
    ASSERT_TRUE(templateWorker.last);
    EXPECT_EQ(templateWorker.last->inputDevice.uid, "usb-headset-1");
    ASSERT_TRUE(liveWorker.last);
    EXPECT_TRUE(liveWorker.last->callbacks.onDetection);
    EXPECT_TRUE(liveWorker.last->callbacks.onStatus);
}

// The live recogniser starts with the settings in force, not the stored ones: on a fresh store
// the stored map holds no pop at all, and the pop would click on speech until a setting changed,
// although "Speaking" is ticked.
TEST_F(ListeningTest, TheLiveWorkerStartsWithTheSettingsInForceSoSpeechHoldsPops) {
    BurlixController& c = build();
    ASSERT_TRUE(c.roviroGuardSettings->speech);
    c.start();
    main->runUntilIdle();

    ASSERT_TRUE(liveWorker.last);
    const RoviroSoundMap<RoviroSoundSettings>& handed = liveWorker.last->soundSettings;
    EXPECT_EQ(handed, c.activeRoviroSoundSettings());
    ASSERT_TRUE(handed.contains(RoviroSound::pop));
    const RoviroSoundSettings& pop = handed.at(RoviroSound::pop);
    EXPECT_TRUE(pop.recognitionBlockers(RoviroSound::pop).contains(RoviroSound::speech));
    EXPECT_FLOAT_EQ(pop.recognitionBlockDuration(RoviroSound::speech), float(speechTailSeconds));
}

// The worker delivers clucks exactly when the cluck is recognised: a cluck switched off but paused
// for tuning on its page is heard there, one switched off and not on its page is not.
TEST_F(ListeningTest, TheLiveWorkerStartsDeliveringClucksExactlyWhenTheCluckIsRecognised) {
    struct Case {
        bool stored, onItsPage, delivered;
    };
    for (const Case& k : {Case{true, false, true}, Case{false, false, false}, Case{false, true, true}}) {
        SCOPED_TRACE(::testing::Message() << "stored " << k.stored << ", on its page " << k.onItsPage);
        BurlixController& c = build();
        RoviroSoundSettings cluck = RoviroSoundSettings::defaults(RoviroSound::cluck);
        cluck.enabled = k.stored;
        c.roviroSoundSettings.set({{RoviroSound::cluck, cluck}});
        if (k.onItsPage) c.setRoviroSoundTuning(RoviroSound::cluck, true);
        liveWorker.last.reset();
        c.start();
        main->runUntilIdle();
        ASSERT_TRUE(liveWorker.last);
        EXPECT_EQ(liveWorker.last->cluckEnabled, k.delivered);
        controller.reset();
        main->runUntilIdle();
    }
}

// The speech light comes with the start when its switch is on, and goes when it is off.
TEST_F(ListeningTest, StartShowsTheSpeechLightWhenItsSwitchIsOn) {
    for (const bool on : {true, false}) {
        SCOPED_TRACE(on);
        (void)defaults.set("speechLightEnabled", on);
        detectiontest::FakeCues cues;
        BurlixController::Collaborators c = collaborators();
        c.detection.cues = &cues;
        controller = BurlixController::make(c);
        controller->start();
        main->runUntilIdle();
        EXPECT_EQ(cues.speechLight, std::vector<bool>{on});
        controller.reset();
        main->runUntilIdle();
    }
}

// The echo guard's recogniser follows the live model at start and hears every model request,
// also one that changes nothing else, with its reload wish.
TEST_F(ListeningTest, TheEchoGuardHearsTheStartAndEveryModelRequest) {
    std::vector<std::pair<RoviroModelChoice, bool>> echo;
    services.configureEcho = [&echo](RoviroModelChoice model, bool reload) { echo.emplace_back(model, reload); };
    BurlixController& c = build();
    c.start();
    main->runUntilIdle();
    const RoviroModelChoice live = *c.roviroModel;
    const RoviroModelChoice other = live == RoviroModelChoice::expanded ? RoviroModelChoice::standard : RoviroModelChoice::expanded;
    c.setRoviroModel(live, false);  // unchanged: nothing else happens
    c.setRoviroModel(other, false);
    c.setRoviroModel(other, true);
    EXPECT_EQ(echo, (std::vector<std::pair<RoviroModelChoice, bool>>{
                        {live, false}, {live, false}, {other, false}, {other, true}}));
    EXPECT_EQ(*c.roviroModel, other);
}

TEST_F(ListeningTest, EveryStartSendsLeftoverVerdictsOnBeforeTheMicrophoneOpensAndOnlyAStartDoes) {
    BurlixController& c = build();
    main->runUntilIdle();
    EXPECT_EQ(log.count("review.restore"), 0u);
    c.start();
    main->runUntilIdle();
    auto lines = log.take();
    const auto at = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) - lines.begin(); };
    ASSERT_EQ(std::count(lines.begin(), lines.end(), "review.restore"), 1);
    EXPECT_LT(at("review.restore"), at("template.configure 48000"));

    // A start after a shutdown that did not quit runs the pass again (the stack restores once).
    (void)c.shutdown(true);
    main->runUntilIdle();
    c.resumeAfterCancelledQuit();
    c.start();
    main->runUntilIdle();
    EXPECT_EQ(log.count("review.restore"), 1u);
}

TEST_F(ListeningTest, AChosenDeviceThatIsGoneOrUnnamedFallsBackToTheDefaultAndMicrophone) {
    hardware.devicesByID[builtIn].strings[audio::StringProperty::name] = "Mic %20 of serial C02XK1ABJG5H";
    BurlixController& c = build();
    c.inputDeviceUID.set("unplugged-device");
    c.start();
    main->runUntilIdle();
    ASSERT_TRUE(c.hasAudioCapture());
    ASSERT_TRUE(templateWorker.last);
    EXPECT_EQ(templateWorker.last->inputDevice.uid, "BuiltInMicrophoneDevice");
    EXPECT_EQ(*c.currentInputName, "Microphone");
}

TEST_F(ListeningTest, EachBufferReachesEveryReceiverInOrderAndPublishesOnlyAChangedFormat) {
    BurlixController& c = build();
    c.start();
    main->runUntilIdle();
    (void)log.take();

    deliver(1024);
    EXPECT_EQ(log.take(), (std::vector<std::string>{"template 1024", "live 1024", "shadow 1024", "silent 1024"}));
    EXPECT_EQ(main->runUntilIdle(), 1u);  // the first buffer since the start publishes

    deliver(1024);
    EXPECT_EQ(main->runUntilIdle(), 0u);  // same size and rate: the main actor is not bothered
    deliver(480);
    main->runUntilIdle();
    EXPECT_EQ(*c.actualAudioCallbackFrames, 480);
    EXPECT_EQ(log.count("template 480"), 1u);
}

TEST_F(ListeningTest, AStartFailureStopsEveryWorkerAndReportsTheReason) {
    hardware.refusals["startDevice"] = -50;
    Log::Capture captured;
    BurlixController& c = build();
    c.start();
    main->runUntilIdle();

    EXPECT_FALSE(c.hasAudioCapture());
    EXPECT_FALSE(*c.isListening);
    const auto lines = log.take();
    for (const char* stop : {"live.stop", "shadow.stop", "silent.stop", "template.stop wait"}) {
        EXPECT_TRUE(containsLine(lines, stop)) << stop;
    }
    const auto logged = captured.lines();
    ASSERT_EQ(countPrefix(logged, "[Burlix] Audio capture failed: "), 1u);
    EXPECT_EQ("[Burlix] Audio capture failed: " + *c.status, *std::find_if(logged.begin(), logged.end(), [](const auto& l) {
        return l.starts_with("[Burlix] Audio capture failed: ");
    }));
}

TEST_F(ListeningTest, TwoStartsInARowLeaveOneCaptureAndSilenceTheFirstCapturesReports) {
    BurlixController& c = build();
    c.start();
    main->runUntilIdle();
    auto firstStatus = liveWorker.last->callbacks.onStatus;
    const auto firstGeneration = c.audioCaptureGeneration;
    c.startCapture();
    main->runUntilIdle();

    EXPECT_GT(c.audioCaptureGeneration, firstGeneration);
    const auto started = std::count_if(hardware.procs.begin(), hardware.procs.end(), [](const auto& entry) {
        return entry.second.started;
    });
    EXPECT_EQ(started, 1);
    c.nativeRoviroStatus.set("before");
    firstStatus(NativeRoviroWorkerStatus::of(NativeRoviroWorkerStatus::Kind::disabled), *c.roviroModel);
    main->runUntilIdle();
    EXPECT_EQ(*c.nativeRoviroStatus, "before");
    liveWorker.last->callbacks.onStatus(NativeRoviroWorkerStatus::of(NativeRoviroWorkerStatus::Kind::disabled),
                                        RoviroModelChoice::experimental);  // another model than the live one
    main->runUntilIdle();
    EXPECT_EQ(*c.nativeRoviroStatus, "before");
}

// --- the native worker's status ---

TEST_F(ListeningTest, WorkerStatusesMoveTheListeningStateOnlyWhenTheModelIsUsed) {
    using Kind = NativeRoviroWorkerStatus::Kind;
    struct Row {
        const char* what;
        bool roviroOn;  // Roviro pops need the live model
        bool gate;      // the model speech gate is on and subscribed
        NativeRoviroWorkerStatus status;
        std::string text;
        bool listening;
        bool unavailable;
    };
    const Row rows[] = {
        {"listening, used", true, false, NativeRoviroWorkerStatus::of(Kind::listening),
         "Native Roviro listening — works while Talon is muted", true, false},
        {"listening, unused", false, false, NativeRoviroWorkerStatus::of(Kind::listening), "before", false, false},
        {"listening for the gate", false, true, NativeRoviroWorkerStatus::of(Kind::listening),
         "Native Roviro listening — works while Talon is muted", true, false},
        {"loading, used", true, false, NativeRoviroWorkerStatus::of(Kind::loading), "Loading personalized Roviro model…",
         false, false},
        {"unavailable, needed", true, false, NativeRoviroWorkerStatus::of(Kind::unavailable, "no weights"),
         "Roviro model unavailable: no weights", false, true},
        {"unavailable, not needed", false, false, NativeRoviroWorkerStatus::of(Kind::unavailable, "no weights"),
         "before", false, false},
        {"disabled, unused", false, false, NativeRoviroWorkerStatus::of(Kind::disabled), "Native Roviro disabled",
         false, false},
        {"disabled, used", true, false, NativeRoviroWorkerStatus::of(Kind::disabled), "before", false, false},
        {"gap", true, false, NativeRoviroWorkerStatus::of(Kind::audioGap), "before", false, false},
    };
    // A store whose cluck migration ran before any cluck was set up: only Roviro pops and the
    // gate can need the live model.
    ASSERT_TRUE(defaults.set("cluckSoundSettingsMigrated", true));
    for (const Row& row : rows) {
        controller.reset();
        BurlixController& c = build();
        c.isRoviroEnabled.set(row.roviroOn);
        c.roviroGateEnabled.set(row.gate);
        c.roviroGateSubscribed.set(row.gate);
        c.nativeRoviroStatus.set("before");
        c.isNativeRoviroListening = false;
        c.isNativeRoviroUnavailable = false;
        RoviroLiveFrame frame;
        frame.power = 50;
        c.liveSounds.update(frame, clock->uptime());
        c.speechPower.update(frame, clock->uptime(), 0.5f);
        c.applyNativeRoviroStatus(row.status);
        EXPECT_EQ(*c.nativeRoviroStatus, row.text) << row.what;
        // Every status but listening clears the live monitor and pauses the meter, whose
        // statistics stay.
        const bool keepsLiveViews = row.status.kind == Kind::listening;
        EXPECT_EQ(c.liveSounds.frame->has_value(), keepsLiveViews) << row.what;
        EXPECT_EQ(c.speechPower.level->has_value(), keepsLiveViews) << row.what;
        EXPECT_EQ(c.speechPower.stats().room.size(), 1u) << row.what;
        EXPECT_EQ(c.isNativeRoviroListening, row.listening) << row.what;
        EXPECT_EQ(c.isNativeRoviroUnavailable, row.unavailable) << row.what;
        if (row.unavailable) {
            EXPECT_FALSE(*c.isRoviroEnabled) << row.what;
            EXPECT_FALSE(policy.roviroEnabled()) << row.what;
        }
    }
}

TEST_F(ListeningTest, AnAudioGapCountsForEveryHeldSoundBeingRecognised) {
    BurlixController& c = build();
    c.roviroModel.set(RoviroModelChoice::expanded);
    const auto settings = [](const RoviroSound& sound, bool enabled) {
        RoviroSoundSettings stored = RoviroSoundSettings::defaults(sound);
        stored.enabled = enabled;
        return stored;
    };
    c.roviroSoundSettings.set({{RoviroSound::hum, settings(RoviroSound::hum, true)},
                               {RoviroSound::shush, settings(RoviroSound::shush, false)},
                               {RoviroSound::cluck, settings(RoviroSound::cluck, true)}});
    for (int gap = 0; gap < 2; ++gap) c.applyNativeRoviroStatus(NativeRoviroWorkerStatus::of(NativeRoviroWorkerStatus::Kind::audioGap));
    EXPECT_EQ(*c.roviroSoundHistory(RoviroSound::hum).audioGapCount, 2) << "held and on";
    EXPECT_EQ(*c.roviroSoundHistory(RoviroSound::shush).audioGapCount, 0) << "held but off";
    EXPECT_EQ(*c.roviroSoundHistory(RoviroSound::cluck).audioGapCount, 0) << "on but not held";
}

// --- suppression ---

TEST_F(ListeningTest, TheSuppressionHookFollowsTheSourcePolicyTheRecorderAndTheContextGuard) {
    bool recording = false;
    services.isRecording = [&](double) { return recording; };
    std::optional<PopSuppression> context;
    std::vector<PopEventSource> asked;
    services.contextSuppression = [&](PopEventSource source, double) {
        asked.push_back(source);
        return context;
    };
    BurlixController& c = build();
    c.start();
    main->runUntilIdle();

    policy.setNativeEnabled(false);
    auto suppressed = [&](PopEventSource source) { return bridge.submitAcceptedPop(source, clock->uptime()).submission.suppression; };
    EXPECT_EQ(suppressed(PopEventSource::native), PopSuppression::of(PopSuppression::Kind::sourcePolicy));
    clock->advance(1);
    recording = true;
    context = PopSuppression::of(PopSuppression::Kind::typing);
    EXPECT_EQ(suppressed(PopEventSource::roviro), PopSuppression::of(PopSuppression::Kind::recorder));
    EXPECT_TRUE(asked.empty()) << "the recorder comes before the context guard";
    clock->advance(1);
    recording = false;
    EXPECT_EQ(suppressed(PopEventSource::roviro), PopSuppression::of(PopSuppression::Kind::typing));
    EXPECT_EQ(asked, std::vector<PopEventSource>{PopEventSource::roviro});
}

// --- supervision ---

TEST_F(ListeningTest, TheWatchdogRestartsASilentCaptureAfterFourSecondsAndAtMostEveryTenSeconds) {
    Log::Capture captured;
    BurlixController& c = build();
    c.start();
    main->runUntilIdle();
    (void)log.take();

    main->advance(4.0);  // ticks at 2 and 4 s: 4 s of silence is not yet more than 4
    EXPECT_EQ(log.count("template.configure 48000"), 0u);
    main->advance(2.0);  // 6 s of silence: restart
    EXPECT_EQ(log.count("template.configure 48000"), 1u);
    EXPECT_EQ(countPrefix(captured.lines(), "[Burlix] Capture watchdog: no audio for 6.0 s from MacBook Pro Microphone"), 1u);
    main->advance(10.0);  // silent again since 6 s, but a restart needs more than 10 s since the last
    EXPECT_EQ(log.count("template.configure 48000"), 1u);
    main->advance(2.0);
    EXPECT_EQ(log.count("template.configure 48000"), 2u);

    // Audio keeps the watchdog quiet.
    for (int tick = 0; tick < 10; ++tick) {
        deliver(1024);
        main->advance(2.0);
    }
    EXPECT_EQ(log.count("template.configure 48000"), 2u);
    EXPECT_TRUE(*c.isListening);
}

TEST_F(ListeningTest, WithoutACaptureTheWatchdogRetriesEveryFourSecondsOnlyWithPermission) {
    hardware.defaultDevice = std::unexpected(audio::OSStatus(-1));
    hardware.devicesByID.clear();
    hardware.order.clear();
    Log::Capture captured;
    BurlixController& c = build();
    c.start();
    main->runUntilIdle();
    EXPECT_FALSE(*c.isListening);
    EXPECT_EQ(countPrefix(captured.lines(), "[Burlix] Audio capture failed"), 1u);

    main->advance(12.0);  // ticks at 2, 4, ..., 12: retries at 2, 6 and 10
    EXPECT_EQ(countPrefix(captured.lines(), "[Burlix] Capture watchdog: capture isn't running; retrying"), 3u);
    EXPECT_EQ(countPrefix(captured.lines(), "[Burlix] Audio capture failed"), 4u);

    ports.microphoneStatus = ControllerPermissions::Microphone::denied;
    main->advance(20.0);
    EXPECT_EQ(countPrefix(captured.lines(), "[Burlix] Capture watchdog: capture isn't running; retrying"), 3u);
}

// The sound server's notices say only that its connection changed; what the server answers
// when one is handled decides: gone, the capture stops once however many notices come; back, it
// starts anew once; a notice that finds the server answering restarts only a capture whose
// stream the server ended (the notices of a quick restart handled after it).
TEST_F(ListeningTest, TheSoundServersNoticesStopTheCaptureWhileItIsGoneAndRestartItOnceItAnswers) {
    Log::Capture captured;
    BurlixController& c = build();
    c.start();
    main->runUntilIdle();
    (void)log.take();
    const auto notice = [&] {
        hardware.change(audio::systemObject, audio::WatchedProperty::serverConnection);
        main->runUntilIdle();
    };
    const auto answering = hardware.defaultDevice;

    notice();
    EXPECT_EQ(log.count("template.configure 48000"), 0u);
    EXPECT_EQ(countPrefix(captured.lines(), "[Burlix] Sound server"), 0u);

    hardware.defaultDevice = std::unexpected(audio::OSStatus(-1));
    notice();
    notice();
    EXPECT_FALSE(*c.isListening);
    EXPECT_FALSE(c.hasAudioCapture());
    EXPECT_EQ(countPrefix(captured.lines(), "[Burlix] Audio capture failed: Sound server went away"), 1u);

    hardware.defaultDevice = answering;
    notice();
    notice();
    EXPECT_TRUE(*c.isListening) << *c.status;
    EXPECT_EQ(log.count("template.configure 48000"), 1u);
    EXPECT_EQ(countPrefix(captured.lines(), "[Burlix] Sound server answers again; restarting capture"), 1u);

    for (auto& [id, proc] : hardware.procs) proc.ended = true;
    notice();
    EXPECT_EQ(log.count("template.configure 48000"), 2u);
    EXPECT_TRUE(*c.isListening) << *c.status;
}

TEST_F(ListeningTest, ABurstOfDefaultDeviceChangesGivesOneRestartOnTheNewDefault) {
    Log::Capture captured;
    BurlixController& c = build();
    c.start();
    main->runUntilIdle();
    (void)log.take();

    hardware.defaultDevice = headset;
    for (int change = 0; change < 3; ++change) {
        hardware.change(audio::systemObject, audio::WatchedProperty::defaultInputDevice);
        main->advance(0.1);
    }
    EXPECT_EQ(log.count("template.configure 48000"), 0u);
    main->advance(0.25);
    EXPECT_EQ(log.count("template.configure 48000"), 1u);
    EXPECT_EQ(*c.currentInputName, "USB Headset");
    EXPECT_EQ(*c.defaultInputName, "USB Headset");
    EXPECT_EQ(countPrefix(captured.lines(), "[Burlix] Restarting capture: default input device changed"), 1u);
    EXPECT_EQ(countPrefix(captured.lines(), "[Burlix] Microphone check: wanted 42, capturing 41 at 48000 Hz (now 48000 Hz) → default input device changed"),
              1u);
}

TEST_F(ListeningTest, ARateChangeOrAVanishedDeviceRestartsCaptureWithItsReason) {
    Log::Capture captured;
    BurlixController& c = build();
    c.start();
    main->runUntilIdle();

    hardware.devicesByID[builtIn].format.sampleRate = 44100;
    hardware.change(builtIn, audio::WatchedProperty::nominalSampleRate);
    main->advance(0.3);
    EXPECT_EQ(countPrefix(captured.lines(), "[Burlix] Restarting capture: input sample rate changed 48000 → 44100 Hz"), 1u);
    EXPECT_EQ(*c.audioInputSampleRate, 44100.0);
    EXPECT_EQ(log.count("template.configure 44100"), 1u);

    // A change that leaves everything as it is restarts nothing.
    hardware.change(builtIn, audio::WatchedProperty::inputStreamFormat);
    main->advance(0.3);
    EXPECT_EQ(countPrefix(captured.lines(), "[Burlix] Microphone check: wanted 41, capturing 41 at 44100 Hz (now 44100 Hz) → no restart"), 1u);

    hardware.refusals["format"] = -1;
    hardware.change(builtIn, audio::WatchedProperty::inputStreamFormat);
    main->advance(0.3);
    EXPECT_EQ(countPrefix(captured.lines(), "[Burlix] Restarting capture: capture device unavailable"), 1u);
}

TEST_F(ListeningTest, ChoosingTheSameDeviceAgainRestartsNothingAndClearingItFollowsTheDefault) {
    BurlixController& c = build();
    c.inputDeviceUID.set("usb-headset-1");
    c.start();
    main->runUntilIdle();
    (void)log.take();

    c.inputDeviceUID.set("usb-headset-1");
    EXPECT_EQ(log.count("template.configure 48000"), 0u);
    c.inputDeviceUID.set(std::nullopt);
    EXPECT_EQ(log.count("template.configure 48000"), 1u);
    EXPECT_FALSE(defaults.string("inputDeviceUID"));
    EXPECT_EQ(templateWorker.last->inputDevice.uid, "BuiltInMicrophoneDevice");
}

// --- shutdown ---

TEST_F(ListeningTest, ShutdownStopsListeningAtOnceAndStartsTheFifteenJobs) {
    BurlixController& c = build();
    c.start();
    main->runUntilIdle();
    (void)log.take();
    RoviroLiveFrame frame;
    frame.power = 50;
    c.liveSounds.update(frame, clock->uptime());
    c.speechPower.update(frame, clock->uptime(), 0.5f);

    auto jobs = c.shutdown(false);
    std::vector<std::string> names;
    for (const auto& job : jobs) names.push_back(job.name);
    EXPECT_EQ(names, (std::vector<std::string>{"capture-staging", "audio-close", "captures", "mic-close", "mic-siblings",
                                               "detection-history", "shadow-metadata", "verdicts", "scoreboards",
                                               "shadow-day-log", "review-stack", "partner-history",
                                               "clip-metadata-recovery", "clip-tag-history", "FLAC-metadata"}));
    EXPECT_FALSE(*c.isListening);
    EXPECT_EQ(*c.status, "Bridge stopped");
    EXPECT_EQ(*c.nativeRoviroStatus, "Native Roviro disabled");
    EXPECT_FALSE(c.hasStarted);
    // The live views forget the capture that ended, statistics included.
    EXPECT_EQ(*c.liveSounds.frame, std::nullopt);
    EXPECT_TRUE(c.speechPower.stats().room.empty());
    // The mailboxes refuse audio at once; the device and workers stop only in "audio-close".
    auto lines = log.take();
    EXPECT_TRUE(containsLine(lines, "live.close"));
    EXPECT_FALSE(containsLine(lines, "live.stop"));

    // A Roviro pop no longer acts; the computer's own pops still may.
    EXPECT_EQ(bridge.submitAcceptedPop(PopEventSource::roviro, clock->uptime()).submission.suppression,
              PopSuppression::of(PopSuppression::Kind::sourcePolicy));

    auto again = c.shutdown(true);
    EXPECT_EQ(again.size(), 15u);

    std::optional<PersistenceFlush::Result> result;
    PersistenceFlush::wait(jobs, 1.0, [&](const PersistenceFlush::Result& flushed) { result = flushed; });
    main->runUntilIdle();
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, PersistenceFlush::Result{});
    lines = log.take();
    // The device stops before the workers, the template worker last and without waiting.
    const auto at = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) - lines.begin(); };
    EXPECT_LT(at("template.prepare"), at("live.stop"));
    EXPECT_LT(at("live.stop"), at("template.stop nowait"));
    EXPECT_LT(at("template.stop nowait"), at("template.drain"));
    EXPECT_LT(at("template.drain"), at("flac.flush"));
    EXPECT_LT(at("tags.drain"), at("flac.flush"));
    EXPECT_EQ(hardware.procs.size(), 0u);  // the I/O procedure is gone
}

TEST_F(ListeningTest, OutstandingSpoolWorkFailsOnlyCaptureStagingAndAHeldStoreLeavesItsJobsUnfinished) {
    stores.outstanding = 2;
    stores.held.insert("siblings.stop");
    BurlixController& c = build();
    auto jobs = c.shutdown(false);
    std::optional<PersistenceFlush::Result> result;
    PersistenceFlush::wait(jobs, 1.0, [&](const PersistenceFlush::Result& flushed) { result = flushed; });
    main->advance(1.0);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->failed, (std::vector<std::string>{"capture-staging"}));
    // "mic-close" has no time limit of its own; everything after it waits with it.
    EXPECT_EQ(result->unfinished,
              (std::vector<std::string>{"mic-close", "mic-siblings", "verdicts", "clip-tag-history", "FLAC-metadata"}));
    stores.release("siblings.stop");
    main->runUntilIdle();
    EXPECT_EQ(log.count("flac.flush"), 1u);
}

TEST_F(ListeningTest, ACancelledQuitBringsTheSwitchesBackAndANewShutdownBuildsFreshJobs) {
    BurlixController& c = build();
    c.setHissEnabled(true);
    c.resumeAfterCancelledQuit();  // no shutdown: nothing happens
    EXPECT_TRUE(*c.isRoviroEnabled);

    const bool native = *c.isEnabled;
    (void)c.shutdown(false);
    EXPECT_FALSE(*c.isRoviroEnabled);
    EXPECT_FALSE(*c.isHissEnabled);
    c.resumeAfterCancelledQuit();
    EXPECT_FALSE(c.isShuttingDown);
    EXPECT_TRUE(*c.isRoviroEnabled);
    EXPECT_TRUE(*c.isHissEnabled);
    EXPECT_EQ(*c.isEnabled, native);
    EXPECT_TRUE(policy.roviroEnabled());
    EXPECT_TRUE(c.shutdownJobs.empty());
    EXPECT_EQ(c.shutdown(false).size(), 15u);
    main->runUntilIdle();
}

// Nothing reaches a stopping controller: the catalogue, slot-recovery and scoreboard news end
// and the context guard stops watching; a called-off quit follows the catalogue again, and the
// next start watches again.
TEST_F(ListeningTest, ShutdownEndsTheNewsAndStopsTheGuardAndACalledOffQuitTakesThemBack) {
    BurlixController& c = build();
    c.start();
    main->runUntilIdle();
    EXPECT_EQ(events.subscriptions, 3);
    EXPECT_EQ(ports.guardStarts, 1);

    (void)c.shutdown(false);
    EXPECT_EQ(events.subscriptions, 0);
    EXPECT_EQ(ports.guardStops, 1);
    (void)c.shutdown(false);  // a second call changes nothing
    EXPECT_EQ(ports.guardStops, 1);
    main->runUntilIdle();

    c.resumeAfterCancelledQuit();
    EXPECT_EQ(events.subscriptions, 2) << "the catalogue and the slot recovery";
    c.start();
    main->runUntilIdle();
    EXPECT_EQ(ports.guardStarts, 2);
    (void)c.shutdown(false);
    main->runUntilIdle();
}

}  // namespace
}  // namespace burlix_controller_listening_tests
}  // namespace burlix
