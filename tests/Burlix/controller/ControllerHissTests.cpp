// The controller's hiss: the counted hiss sequence, the scroll cursor cue, and hiss frames of a
// running capture reaching the live scroll emitter through the capture's wiring.
#include <algorithm>

#include "Burlix/audio/AudioSignals.h"
#include "Burlix/controller/ListeningPorts.h"
#include "Burlix/clips/PopProcessingWorker.h"
#include "BurlixCore/support/TestRun.h"
#include "DetectionFixture.h"

namespace burlix::detectiontest {
namespace controller_hiss_tests {
namespace {

class ControllerHiss : public DetectionFixture {
public:
    void hissCalls(std::int64_t calls) {
        RoviroSoundSettings settings = controller->settingsFor(RoviroSound::hiss);
        settings.requiredCalls = calls;
        settings.callWindowSeconds = 0.8f;
        settings.restartCooldownSeconds = 0;
        setSettings(RoviroSound::hiss, settings);
    }
    static HissDetectorFrame frame(std::optional<HissTransition> transition, bool active = true) {
        HissDetectorFrame f;
        f.transition = transition;
        f.isActive = active;
        f.proposedSpeed = 0.5f;
        return f;
    }
};

TEST_F(ControllerHiss, ASequenceOfTwoActsFromTheCompletingStartUntilTheHissStops) {
    build();
    const double t = clock->uptime() + 1;
    struct Step {
        std::optional<HissTransition> transition;
        double at;
        bool complete;
    };
    const std::vector<Step> twoCalls{
        {HissTransition::started, t, false},        {std::nullopt, t + 0.2, false},
        {HissTransition::stopped, t + 0.3, false},  {HissTransition::started, t + 0.5, true},
        {std::nullopt, t + 0.7, true},              {HissTransition::stopped, t + 0.9, false},
        {HissTransition::started, t + 5, false},  // a new sequence starts counting again
    };
    hissCalls(2);
    for (const Step& step : twoCalls)
        EXPECT_EQ(controller->korvathHissSequenceComplete(step.transition, step.at), step.complete) << step.at - t;

    hissCalls(1);
    for (const Step& step : twoCalls)
        EXPECT_TRUE(controller->korvathHissSequenceComplete(step.transition, step.at + 10)) << "a single call always acts";
}

TEST_F(ControllerHiss, AResetForgetsTheStartsAndTheBankedExtension) {
    build();
    hissCalls(2);
    const double t = clock->uptime() + 1;
    EXPECT_FALSE(controller->korvathHissSequenceComplete(HissTransition::started, t));
    controller->hissExtendBanked = 3;
    controller->resetKorvathHissSequence();
    EXPECT_EQ(controller->hissExtendBanked, 0u);
    EXPECT_FALSE(controller->korvathHissSequenceComplete(HissTransition::started, t + 0.3))
        << "the start before the reset no longer counts";
    EXPECT_TRUE(controller->korvathHissSequenceComplete(HissTransition::started, t + 0.6));
}

TEST_F(ControllerHiss, TheCursorCueShowsOnlyForAStartingScrollWithAStyle) {
    build();
    struct Row {
        std::optional<CursorCueStyle> style;
        std::optional<HissTransition> transition;
        bool scrollEnabled;
        bool shown;
    };
    const std::vector<Row> rows{
        {CursorCueStyle::spark, HissTransition::started, true, true},
        {CursorCueStyle::spark, HissTransition::started, false, false},
        {CursorCueStyle::spark, std::nullopt, true, false},
        {CursorCueStyle::spark, HissTransition::stopped, true, false},
        {CursorCueStyle::off, HissTransition::started, true, false},
        {std::nullopt, HissTransition::started, true, false},
    };
    for (const Row& row : rows) {
        std::map<std::string, CursorCueStyle> styles;
        if (row.style) styles.emplace("korvathHiss.scroll", *row.style);
        controller->cursorCueStyles.set(styles);
        cues().shown.clear();
        controller->handleKorvathHissCursor(row.transition, row.scrollEnabled);
        EXPECT_EQ(cues().shown, row.shown ? std::vector<CursorCueStyle>{*row.style} : std::vector<CursorCueStyle>{})
            << (row.style ? rawValue(*row.style) : "no style") << " " << row.scrollEnabled;
    }
}

TEST_F(ControllerHiss, HissFramesOfTheCaptureDriveTheLiveEmitter) {
    build();
    controller->isHissEnabled.set(true);
    controller->isHissScrollEnabled.set(true);
    controller->cursorCueStyles.set({{"korvathHiss.scroll", CursorCueStyle::orbit}});
    CaptureWiring wiring;
    wiring.controller = controller;
    wiring.generation = controller->audioCaptureGeneration;
    auto callbacks = templateIntakeCallbacks(wiring);
    ASSERT_TRUE(callbacks.onHissFrame) << "hiss frames need no intake services";

    callbacks.onHissFrame(frame(HissTransition::started));
    EXPECT_TRUE(emitter.updates.empty()) << "nothing happens off the main actor";
    main->runUntilIdle();
    EXPECT_EQ(emitter.updates, (std::vector<std::string>{"active 0.50 enabled"}));
    EXPECT_EQ(cues().shown, (std::vector<CursorCueStyle>{CursorCueStyle::orbit}));

    hissCalls(2);
    callbacks.onHissFrame(frame(HissTransition::stopped, false));
    callbacks.onHissFrame(frame(HissTransition::started));
    main->runUntilIdle();
    EXPECT_EQ(emitter.updates.back(), "active 0.50 disabled") << "the first of two calls does not scroll yet";

    // A frame from a capture of a controller that was replaced changes nothing in the new one.
    restart();
    controller->isHissEnabled.set(true);
    controller->isHissScrollEnabled.set(true);
    emitter.updates.clear();
    callbacks.onHissFrame(frame(HissTransition::started));
    main->runUntilIdle();
    EXPECT_TRUE(emitter.updates.empty());
}

TEST_F(ControllerHiss, AHissHeardByTheTemplateWorkerScrollsUntilItStops) {
    build();
    controller->isHissEnabled.set(true);
    controller->isHissScrollEnabled.set(true);
    CaptureWiring wiring;
    wiring.controller = controller;
    wiring.generation = controller->audioCaptureGeneration;

    PopProcessingWorker::Environment environment;
    environment.queueTarget = main;
    environment.saveExecutor = main;
    environment.clock = clock.get();
    environment.recorder = &recorder();
    environment.save = [](PopProcessingWorker::Capture capture) {
        if (capture.onCompletion) capture.onCompletion(nullptr);
    };
    environment.isEcho = [](const std::string&, double) { return false; };
    auto worker = PopProcessingWorker::make(std::move(environment));
    PopProcessingWorker::Configuration configuration;
    configuration.nativeDetectionEnabled = false;
    configuration.hissDetectionEnabled = true;
    configuration.recordingsRoot = TestRun::home() / "clips";
    configuration.onHissFrame = templateIntakeCallbacks(wiring).onHissFrame;
    worker->configure(std::move(configuration));

    // Half a second of hiss-band noise over a quiet room, in 10 ms buffers.
    const auto hissing = test::mixed(
        test::joined({test::silence(0.1), test::bandNoise(3800, 8400, 0.5, -30), test::silence(0.5)}),
        test::bandNoise(100, 1500, 1.1, -62));
    for (std::size_t start = 0; start + 441 <= hissing.size(); start += 441) {
        clock->advance(0.01);
        worker->process(std::vector<float>(hissing.begin() + static_cast<std::ptrdiff_t>(start),
                                           hissing.begin() + static_cast<std::ptrdiff_t>(start + 441)),
                        clock->uptime());
        main->runUntilIdle();
    }
    const auto scrolling = std::find_if(emitter.updates.begin(), emitter.updates.end(), [](const std::string& update) {
        return update.starts_with("active") && update.ends_with("enabled");
    });
    ASSERT_NE(scrolling, emitter.updates.end()) << "the hiss scrolled";
    EXPECT_TRUE(emitter.updates.back().starts_with("idle")) << "and stopped when it ended";
    worker->stop(false);
    main->runUntilIdle();
}

}  // namespace
}  // namespace controller_hiss_tests
}  // namespace burlix::detectiontest
