// Speech gates and detection-side settings: each sound's gate, the settings handed to the
// native worker, the speech light, resetting a sound's sequence and the ticket registry.
#include "DetectionFixture.h"

namespace burlix::detectiontest {
namespace controller_speech_gates_tests {
namespace {

class ControllerSpeechGates : public DetectionFixture {};

TEST_F(ControllerSpeechGates, GlobalOffWinsOtherwiseTheSoundsOwnValidGate) {
    struct Row {
        SpeechGate global;
        std::optional<std::string> own;
        SpeechGate expected;
    };
    const std::vector<Row> rows{
        {SpeechGate::off, "silero", SpeechGate::off},      {SpeechGate::off, std::nullopt, SpeechGate::off},
        {SpeechGate::model, "silero", SpeechGate::silero}, {SpeechGate::model, "Silero", SpeechGate::model},
        {SpeechGate::both, "bogus", SpeechGate::both},     {SpeechGate::silero, std::nullopt, SpeechGate::silero},
    };
    build();
    for (const Row& row : rows) {
        controller->speechGate.set(row.global);
        RoviroSoundSettings settings = acting();
        settings.speechGate = row.own;
        setSettings(RoviroSound::cluck, settings);
        EXPECT_EQ(controller->speechGateFor(RoviroSound::cluck), row.expected)
            << rawValue(row.global) << " / " << row.own.value_or("none");
    }
}

TEST_F(ControllerSpeechGates, WorkerSettingsFoldInTheGateTheBlockersAndTheSwitches) {
    build();
    RoviroSoundSettings cluck = acting();
    cluck.blockedBy = RoviroSoundSet{RoviroSound::speech, RoviroSound::hum};
    cluck.speechGate = "silero";
    setSettings(RoviroSound::cluck, cluck);
    RoviroSoundSettings hiss = acting(RoviroSoundAction::none);
    hiss.blockedBy = RoviroSoundSet{RoviroSound::speech};
    hiss.speechGate = "model";
    setSettings(RoviroSound::hiss, hiss);
    RoviroSoundSettings hum = acting();
    hum.enabled = false;  // switched off, yet cluck needs it as a blocker
    setSettings(RoviroSound::hum, hum);
    RoviroSoundSettings horse = acting(RoviroSoundAction::enter, 2);
    setSettings(RoviroSound::horseCall, horse);
    // Whatever the gate, a sound whose action is meant for speaking is never held by speech.
    RoviroSoundAction speaking = RoviroSoundAction::none;
    for (RoviroSoundAction action : allCases<RoviroSoundAction>()) {
        if (SoundAction::handlesSpeech(action)) speaking = action;
    }
    ASSERT_NE(speaking, RoviroSoundAction::none);
    RoviroSoundSettings shush = acting(speaking);
    shush.blockedBy = RoviroSoundSet{RoviroSound::speech};
    shush.speechGate = "both";
    setSettings(RoviroSound::shush, shush);

    controller->handActiveSoundSettingsToWorker();
    ASSERT_EQ(native().soundSettings.size(), 1u);
    const auto& handed = native().soundSettings.back();

    // Silero: speech is the controller's check, not the recogniser's, but still a blocker.
    EXPECT_EQ(handed.at(RoviroSound::cluck).blockedBy, RoviroSoundSet{RoviroSound::hum});
    EXPECT_TRUE(controller->effectiveBlockers(RoviroSound::cluck).contains(RoviroSound::speech));
    EXPECT_EQ(handed.at(RoviroSound::hiss).blockedBy, RoviroSoundSet{RoviroSound::speech});
    EXPECT_EQ(handed.at(RoviroSound::shush).blockedBy, RoviroSoundSet{});
    EXPECT_FALSE(controller->effectiveBlockers(RoviroSound::shush).contains(RoviroSound::speech));
    EXPECT_TRUE(handed.at(RoviroSound::hum).enabled);
    EXPECT_EQ(handed.at(RoviroSound::hum).blockedCaptures, BlockedCaptureCategorySet{});
    EXPECT_FALSE(handed.at(RoviroSound::rollingR).enabled);
    EXPECT_TRUE(controller->sequenceClipSounds->contains("horse_call"));
    EXPECT_FALSE(controller->sequenceClipSounds->contains("cluck"));
    // Every sound of the live model is handed over.
    EXPECT_EQ(handed.size(), ModelChoice::sounds(RoviroModelChoice::expanded).size());
}

// Ticked, "Speaking" has the recogniser hold pops on the model's own speech label for the guard's
// tail; a longer hold of the pop's own stays; unticked, the pop gets its stored settings again.
TEST_F(ControllerSpeechGates, TheSpeakingGuardHoldsPopsOnTheModelsSpeech) {
    build();
    ASSERT_TRUE(controller->roviroGuardSettings->speech);
    controller->handActiveSoundSettingsToWorker();
    const RoviroSoundSettings held = native().soundSettings.back().at(RoviroSound::pop);
    EXPECT_TRUE(held.recognitionBlockers(RoviroSound::pop).contains(RoviroSound::speech));
    EXPECT_FLOAT_EQ(held.recognitionBlockDuration(RoviroSound::speech), 0.5f);

    RoviroSoundSettings pop = controller->settingsFor(RoviroSound::pop);
    RoviroBlockerRule longer;
    longer.durationSeconds = 0.8f;
    pop.blockerRules = std::map<std::string, RoviroBlockerRule>{{"speech", longer}};
    setSettings(RoviroSound::pop, pop);
    controller->handActiveSoundSettingsToWorker();
    EXPECT_FLOAT_EQ(native().soundSettings.back().at(RoviroSound::pop).recognitionBlockDuration(RoviroSound::speech),
                    0.8f);

    const std::size_t handedBefore = native().soundSettings.size();
    controller->roviroGuardSettings.set({.speech = false});
    ASSERT_GT(native().soundSettings.size(), handedBefore) << "unticking hands the settings over again";
    EXPECT_FALSE(native().soundSettings.back().at(RoviroSound::pop).recognitionBlockers(RoviroSound::pop).contains(
        RoviroSound::speech));
}

TEST_F(ControllerSpeechGates, SpeechLightHoldsForTheLongestModelGatedSpeechTail) {
    // A store whose cluck migration ran before any cluck was set up: no sound listens yet.
    ASSERT_TRUE(defaults.set("cluckSoundSettingsMigrated", true));
    build();
    EXPECT_EQ(controller->speechLightHoldSeconds(), 0);
    RoviroSoundSettings cluck = acting();
    cluck.blockedBy = RoviroSoundSet{RoviroSound::speech};
    cluck.speechGate = "model";
    cluck.blockDurationSeconds = 0.25f;
    setSettings(RoviroSound::cluck, cluck);
    RoviroSoundSettings hiss = cluck;
    hiss.blockDurationSeconds = 0.75f;
    hiss.speechGate = "silero";  // not a model gate: no light hold
    setSettings(RoviroSound::hiss, hiss);
    EXPECT_DOUBLE_EQ(controller->speechLightHoldSeconds(), 0.25);

    // A window at exactly the speech sound's confidence counts as speech on the meter.
    const float speechCutoff = controller->settingsFor(RoviroSound::speech).confidence;
    RoviroLiveFrame speaking;
    speaking.power = 100;
    speaking.probabilities.insert_or_assign(RoviroSound::speech, speechCutoff);
    controller->routeLiveFrame(speaking, 1000);
    EXPECT_TRUE(cues().frames.empty()) << "no view shows live frames";
    EXPECT_EQ(*controller->speechPower.level, std::nullopt);
    EXPECT_EQ(*controller->liveSounds.frame, std::nullopt);
    controller->isSpeechPageVisible = true;
    controller->routeLiveFrame(speaking, 1000);
    EXPECT_TRUE(cues().frames.empty());
    EXPECT_EQ(*controller->speechPower.level, 100.0f);
    EXPECT_TRUE(*controller->speechPower.isSpeech);
    EXPECT_EQ(*controller->liveSounds.frame, std::nullopt) << "the live monitor is not on screen";

    controller->hasStarted = true;
    controller->showsSpeechLight.set(true);
    controller->routeLiveFrame({}, 1000);
    EXPECT_EQ(cues().frames.back(), "light 0.250000");
    EXPECT_EQ(cues().speechLight, std::vector<bool>{true});
    EXPECT_EQ(native().liveMonitoring, std::vector<bool>{true});
    controller->isSpeechPageVisible = false;
    controller->showsSpeechLight.set(false);
    EXPECT_EQ(cues().speechLight, (std::vector<bool>{true, false}));
    EXPECT_EQ(native().liveMonitoring, (std::vector<bool>{true, false}));
}

TEST_F(ControllerSpeechGates, ResetIgnoresCallsUpToNowAndOffersTheHorseCallsWaitingNotes) {
    build();
    setSettings(RoviroSound::cluck, acting(RoviroSoundAction::enter, 2));
    detect(RoviroSound::cluck, 999.9);
    ASSERT_TRUE(controller->pendingSequences.contains(RoviroSound::cluck));
    controller->resetSoundSequence(RoviroSound::cluck);
    EXPECT_FALSE(controller->pendingSequences.contains(RoviroSound::cluck));
    EXPECT_EQ(clipWorker().releases.back(), (std::pair<std::string, std::vector<double>>{"cluck", {999.9}}));
    EXPECT_EQ(performer().forgotten, std::vector<std::string>{"cluck"});

    auto atReset = ticketFor(RoviroSound::cluck, 1000);  // the reset happened at uptime 1000
    detect(RoviroSound::cluck, 1000);
    EXPECT_EQ(atReset->dispositions.back().second, "repeat cooldown");
    auto later = ticketFor(RoviroSound::cluck, 1000.1);
    detect(RoviroSound::cluck, 1000.1);
    EXPECT_EQ(later->dispositions.back().second, "awaiting sequence");

    controller->partnerCalls[990] = {0.8f, 50, RoviroModelChoice::expanded, {}};
    controller->pendingPartnerNotes = {{990, "live only"}, {995, "no call"}};
    controller->countedCallTimes = {990};
    const std::int64_t epoch = controller->partnerEpoch;
    controller->resetSoundSequence(RoviroSound::horseCall);
    ASSERT_EQ(cards().pushed.size(), 1u);
    EXPECT_EQ(cards().pushed[0].note, "live only");
    EXPECT_EQ(controller->partnerEpoch, epoch + 1);
    EXPECT_TRUE(controller->partnerCalls.empty());
    EXPECT_TRUE(controller->pendingPartnerNotes.empty());
    EXPECT_TRUE(controller->countedCallTimes.empty());
    EXPECT_EQ(controller->partnerPlaybackFloor, 1000);
}

TEST_F(ControllerSpeechGates, RegistryKeepsTheNewest2048Registrations) {
    build();
    auto first = std::make_shared<FakeTicket>();
    controller->registerCapture(first, RoviroSound::cluck, 0);
    for (int index = 1; index < 2048; ++index) controller->registerCapture(std::make_shared<FakeTicket>(), RoviroSound::cluck, index);
    EXPECT_TRUE(controller->detectionTickets.contains({"cluck", 0}));
    controller->registerCapture(std::make_shared<FakeTicket>(), RoviroSound::cluck, 2048);  // the 2049th
    EXPECT_FALSE(controller->detectionTickets.contains({"cluck", 0}));
    EXPECT_TRUE(controller->detectionTickets.contains({"cluck", 1}));
    EXPECT_EQ(controller->detectionTickets.size(), 2048u);
    EXPECT_EQ(controller->detectionOrder.size(), 2048u);
}

TEST_F(ControllerSpeechGates, EvictingAReRegisteredKeysOlderEntryKeepsItsNewerTicket) {
    build();
    controller->registerCapture(std::make_shared<FakeTicket>(), RoviroSound::cluck, 0);
    for (int index = 1; index < 2047; ++index) controller->registerCapture(std::make_shared<FakeTicket>(), RoviroSound::cluck, index);
    auto newer = std::make_shared<FakeTicket>();
    controller->registerCapture(newer, RoviroSound::cluck, -0.0);  // the same key again: two entries
    EXPECT_EQ(controller->detectionOrder.size(), 2048u);
    controller->registerCapture(std::make_shared<FakeTicket>(), RoviroSound::cluck, 5000);  // evicts the first entry
    ASSERT_TRUE(controller->detectionTickets.contains({"cluck", 0}));
    EXPECT_EQ(controller->detectionTickets.at({"cluck", 0}).ticket, newer);
}

TEST_F(ControllerSpeechGates, TheModelSpeechGateRunsTheModelOnlyWhileSubscribed) {
    // A store whose cluck migration ran before any cluck was set up: the cluck stays off.
    ASSERT_TRUE(defaults.set("cluckSoundSettingsMigrated", true));
    build(RoviroModelChoice::standard);
    controller->isRoviroEnabled.initialize(false);  // nothing else needs the model
    controller->isCapturing = true;
    EXPECT_FALSE(controller->needsNativeRoviroModel());

    controller->setRoviroGateSubscribed(true);
    EXPECT_TRUE(controller->needsNativeRoviroModel());
    ASSERT_EQ(native().speechGates.size(), 1u);
    EXPECT_EQ(native().speechGates[0], RoviroSpeechGateSettings::defaults());
    EXPECT_EQ(native().enabled, std::vector<bool>{true});
    EXPECT_EQ(*controller->nativeRoviroStatus, "Loading personalized Roviro model…");

    controller->setRoviroGateSubscribed(true);  // unchanged: nothing
    EXPECT_EQ(native().speechGates.size(), 1u);

    // Turning the gate off while subscribed: it was needed, and now nothing needs the model.
    controller->isNativeRoviroUnavailable = true;
    controller->roviroGateEnabled.set(false);
    EXPECT_EQ(native().speechGates.back(), std::nullopt);
    EXPECT_EQ(native().enabled, (std::vector<bool>{true, false}));
    EXPECT_EQ(*controller->nativeRoviroStatus, "Native Roviro disabled");
    EXPECT_FALSE(controller->isNativeRoviroUnavailable);
}

TEST_F(ControllerSpeechGates, AGateFollowingTheSpeechLabelTakesItsThresholds) {
    build();
    RoviroSoundSettings speech = RoviroSoundSettings::defaults(RoviroSound::speech);
    speech.confidence = 0.8f;
    speech.continuationConfidence = 0.9f;
    speech.power = 22;
    setSettings(RoviroSound::speech, speech);
    EXPECT_EQ(controller->effectiveRoviroGateSettings(), *controller->roviroGateSettings);
    controller->roviroGateFollowsSpeechLabel.set(true);
    const RoviroSpeechGateSettings settings = controller->effectiveRoviroGateSettings();
    EXPECT_EQ(settings.openConfidence, 0.8f);
    EXPECT_EQ(settings.closeConfidence, 0.8f) << "the smaller of continuation and confidence";
    EXPECT_EQ(settings.power, 22);
    EXPECT_TRUE(settings.followsSpeechLabel);
    EXPECT_EQ(settings.openFrames, controller->roviroGateSettings->openFrames);
}

TEST_F(ControllerSpeechGates, MissSnapshotNamesTheModelThresholdsAndSwitches) {
    build();
    EXPECT_EQ(controller->roviroMissState().modelChangedAt, 0.0)
        << "no switch since launch: a finite time before every report, so the comparison is kept";
    controller->roviroModelChangedAt = 990;
    RoviroMiss::State state = controller->roviroMissState();
    EXPECT_EQ(state.model, "expanded");
    EXPECT_EQ(state.probabilityThreshold, controller->nativeRoviroSettings->popProbabilityThreshold);
    EXPECT_EQ(state.powerThreshold, controller->nativeRoviroSettings->popPowerThreshold);
    EXPECT_DOUBLE_EQ(state.pairingWindow, 0.125);
    EXPECT_EQ(state.modelChangedAt, 990);
    EXPECT_TRUE(state.roviroPopsAct);
    controller->isPopRunawayStopped.set(true);
    state = controller->roviroMissState();
    EXPECT_TRUE(state.runawayStopped);
    EXPECT_FALSE(state.roviroPopsAct);
}

}  // namespace
}  // namespace controller_speech_gates_tests
}  // namespace burlix::detectiontest
