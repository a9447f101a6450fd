// Per-sound settings: effective settings, normalisation, compound admission and what a stored
// change refreshes; live model switching.
#include "DetectionFixture.h"

#include "Burlix/controller/BurlixPreferences.h"
#include "Burlix/controller/RoviroCalibration.h"
#include "Burlix/controller/RoviroCatchRateKeeper.h"
#include "Platform/Log.h"

namespace burlix::detectiontest {
namespace controller_sound_settings_tests {
namespace {

class ControllerSoundSettings : public DetectionFixture {
protected:
    static ShadowCompositeDefinition compound(std::vector<std::string> components, double windowMs = 300) {
        ShadowCompositeDefinition definition;
        definition.name = "cluck_hiss";
        definition.components = std::move(components);
        definition.pairWindowMs = {0, windowMs};
        definition.completionCooldownMs = 200;
        return definition;
    }
    // What the store holds under the settings key.
    RoviroSoundMap<RoviroSoundSettings> persisted() const { return BurlixPreferences::roviroSoundSettings(defaults); }
};

TEST_F(ControllerSoundSettings, BlockerOnlySoundsNeverActWhateverIsStored) {
    build();
    setSettings(RoviroSound::speech, acting(RoviroSoundAction::enter));
    const RoviroSoundSettings speech = controller->settingsFor(RoviroSound::speech);
    EXPECT_FALSE(speech.enabled);
    EXPECT_EQ(speech.action, RoviroSoundAction::none);
    EXPECT_EQ(speech.confidence, acting().confidence);  // every other field as stored
}

TEST_F(ControllerSoundSettings, NormalisationDropsAStaleCatchRateAndClampsContinuation) {
    build();
    RoviroSoundSettings stored = acting();
    stored.targetRecall = 0.9f;
    setSettings(RoviroSound::cluck, stored);
    struct Row {
        const char* what;
        float confidence;
        std::optional<float> recall;
        bool applying;
        std::optional<float> expected;
    };
    const std::vector<Row> rows{
        {"new cutoff by hand", 0.7f, 0.9f, false, std::nullopt},
        {"new cutoff from the catch rate", 0.7f, 0.9f, true, 0.9f},
        {"new catch rate", 0.7f, 0.8f, false, 0.8f},
        {"same cutoff", 0.5f, 0.9f, false, 0.9f},
    };
    for (const Row& row : rows) {
        RoviroSoundSettings changed = stored;
        changed.confidence = row.confidence;
        changed.targetRecall = row.recall;
        EXPECT_EQ(controller->normalizedRoviroSoundSettings(changed, RoviroSound::cluck, row.applying).targetRecall,
                  row.expected)
            << row.what;
    }

    ASSERT_TRUE(RoviroSound::hum.isContinuous());
    RoviroSoundSettings hum = acting();
    hum.continuationConfidence = 0.9f;
    hum.continuationPower = 40;
    const RoviroSoundSettings n = controller->normalizedRoviroSoundSettings(hum, RoviroSound::hum, false);
    EXPECT_EQ(n.continuationConfidence, 0.5f);
    EXPECT_EQ(n.continuationPower, 10);
}

TEST_F(ControllerSoundSettings, UnchangedSettingsTouchNothing) {
    build();
    setSettings(RoviroSound::cluck, acting());
    native().soundSettings.clear();
    const auto before = persisted();
    EXPECT_EQ(controller->changeRoviroSoundSettings(acting(), RoviroSound::cluck, false), std::nullopt);
    EXPECT_EQ(persisted(), before);
    EXPECT_TRUE(native().soundSettings.empty());
}

TEST_F(ControllerSoundSettings, AStoredChangeIsPersistedHandedOnAndDropsPendingRequests) {
    build();
    setSettings(RoviroSound::cluck, acting());
    const Uuid request = Uuid::random();
    controller->roviroSoundRequests.insert_or_assign(RoviroSound::cluck, request);
    controller->pendingSpeechVetoes.insert_or_assign(request, RoviroSound::cluck);
    controller->pendingSpeechVetoes.insert_or_assign(Uuid::random(), RoviroSound::hiss);
    native().soundSettings.clear();

    RoviroSoundSettings off = acting();
    off.enabled = false;
    EXPECT_EQ(controller->changeRoviroSoundSettings(off, RoviroSound::cluck, false), std::nullopt);
    EXPECT_EQ(controller->settingsFor(RoviroSound::cluck), off);
    EXPECT_EQ(BurlixPreferences::roviroSoundSettings(defaults).at(RoviroSound::cluck), off);
    ASSERT_FALSE(native().soundSettings.empty());
    EXPECT_FALSE(controller->isRecognizing(RoviroSound::cluck));
    EXPECT_FALSE(controller->roviroSoundRequests.contains(RoviroSound::cluck));
    ASSERT_EQ(controller->pendingSpeechVetoes.size(), 1u);
    EXPECT_EQ(controller->pendingSpeechVetoes.begin()->second, RoviroSound::hiss);
}

TEST_F(ControllerSoundSettings, ACompositeGivesItsComponentsDefaultTimingButKeepsTheirOwn) {
    build();
    RoviroSoundSettings hiss = acting();
    hiss.rearmMs = 30;
    setSettings(RoviroSound::hiss, hiss);
    const RoviroSound combo("cluck_hiss");
    RoviroSoundSettings settings = acting();
    settings.composite = compound({"cluck", "hiss", "cluck"});
    settings.composite->ordered = false;
    ASSERT_EQ(controller->changeRoviroSoundSettings(settings, combo, false), std::nullopt);
    const RoviroSoundSettings cluck = controller->settingsFor(RoviroSound::cluck);
    EXPECT_EQ(cluck.minFrames, 2);
    EXPECT_EQ(cluck.rearmMs, 45);
    EXPECT_EQ(cluck.refractoryMs, 120);
    EXPECT_EQ(controller->settingsFor(RoviroSound::hiss).rearmMs, 30);
    EXPECT_EQ(controller->settingsFor(RoviroSound::hiss).minFrames, 2);
}

TEST_F(ControllerSoundSettings, ARefusedCompoundChangeSaysWhyAndStoresNothing) {
    struct Row {
        const char* what;
        std::string sound;
        ShadowCompositeDefinition definition;
        std::string error;
    };
    const std::vector<Row> rows{
        {"component outside the model", "cluck_hiss", compound({"cluck", "no_such_sound"}), "Invalid compound definition"},
        {"named after another sound", "hiss", compound({"cluck", "hiss"}), "Invalid compound definition"},
        {"window beyond the capture history", "cluck_hiss", compound({"cluck", "hiss"}, 10000),
         "Window and component timing exceed capture history"},
    };
    for (const Row& row : rows) {
        restart();
        const auto before = persisted();
        RoviroSoundSettings settings = acting();
        settings.composite = row.definition;
        EXPECT_EQ(controller->changeRoviroSoundSettings(settings, RoviroSound(row.sound), false), row.error) << row.what;
        EXPECT_FALSE(controller->roviroSoundSettings->contains(RoviroSound(row.sound))) << row.what;
        EXPECT_EQ(persisted(), before) << row.what;
    }
}

TEST_F(ControllerSoundSettings, WithoutCalibrationACatchRateIsStoredAndTheCutoffStays) {
    build(RoviroModelChoice::trained);  // none is installed, so it carries no calibration
    setSettings(RoviroSound::cluck, acting());
    controller->setCatchRate(0.9f, RoviroSound::cluck);
    EXPECT_EQ(controller->settingsFor(RoviroSound::cluck).targetRecall, 0.9f);
    EXPECT_EQ(controller->settingsFor(RoviroSound::cluck).confidence, acting().confidence);
    EXPECT_FALSE(controller->followsCatchRate(RoviroSound::cluck));
    controller->applyCatchRates();
    EXPECT_EQ(controller->settingsFor(RoviroSound::cluck).confidence, acting().confidence);
    // Clearing returns the sound to its fixed cutoff.
    controller->setCatchRate(std::nullopt, RoviroSound::cluck);
    EXPECT_EQ(controller->settingsFor(RoviroSound::cluck), acting());

    // The pop's catch rate lives with the recogniser settings; setting it again assigns nothing.
    controller->setCatchRate(0.9f, RoviroSound::pop);
    EXPECT_EQ(controller->nativeRoviroSettings->popTargetRecall, 0.9f);
    std::vector<RoviroRecognizerSettings> assigned;
    const auto token = controller->nativeRoviroSettings.subscribe(
        [&](const RoviroRecognizerSettings& value) { assigned.push_back(value); });
    controller->setCatchRate(0.9f, RoviroSound::pop);
    controller->nativeRoviroSettings.unsubscribe(token);
    EXPECT_TRUE(assigned.empty());
}

// The built-in standard model ships its calibration: a catch rate sets the cutoff the curve
// gives, for the pop in the recogniser settings and for the cluck in its own settings.
TEST_F(ControllerSoundSettings, WithTheShippedCalibrationACatchRateSetsTheCutoff) {
    build(RoviroModelChoice::standard);
    const auto calibration = RoviroCalibration::load(RoviroModelChoice::standard);
    ASSERT_TRUE(calibration);
    setSettings(RoviroSound::cluck, acting());
    for (const float recall : {0.3f, 0.5f, 0.6f}) {
        controller->setCatchRate(recall, RoviroSound::pop);
        EXPECT_EQ(controller->nativeRoviroSettings->popTargetRecall, recall);
        EXPECT_EQ(controller->nativeRoviroSettings->popProbabilityThreshold, calibration->point("pop", recall)->cutoff)
            << recall;
        controller->setCatchRate(recall, RoviroSound::cluck);
        EXPECT_EQ(controller->settingsFor(RoviroSound::cluck).targetRecall, recall);
        EXPECT_EQ(controller->settingsFor(RoviroSound::cluck).confidence, calibration->point("cluck", recall)->cutoff)
            << recall;
        EXPECT_TRUE(controller->followsCatchRate(RoviroSound::pop));
        EXPECT_TRUE(controller->followsCatchRate(RoviroSound::cluck));
    }
}

// A catch rate of 0 that an older run stored would take a cutoff that lets nothing through: the
// launch refuses it as the "catch" command and the settings import do, says why, and leaves the
// sound at its default catch rate and cutoff; a stored rate the calibration admits still applies.
TEST_F(ControllerSoundSettings, ALaunchRefusesAStoredCatchRateOfZeroAndKeepsTheDefault) {
    const auto calibration = RoviroCalibration::load(RoviroModelChoice::standard);
    ASSERT_TRUE(calibration);
    const RoviroRecognizerSettings standardPop = RoviroRecognizerSettings::defaults(RoviroModelChoice::standard);
    const RoviroSoundSettings standardCluck = RoviroSoundSettings::defaults(RoviroSound::cluck);
    struct Row {
        const char* what;
        float popRate;
        float cluckRate;
    };
    const std::vector<Row> rows{{"the pop's rate is 0", 0.0f, 0.5f}, {"the cluck's rate is 0", 0.5f, 0.0f}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        controller.reset();
        (void)defaults.setPersistentDomain({});
        const auto store = [&](std::string_view key, const json::Value& value) {
            const std::string text = value.dump();
            ASSERT_TRUE(defaults.set(key, UserDefaults::Value::Data(text.begin(), text.end())));
        };
        // What an older run stored: the rate and the cutoff it derived from it.
        RoviroRecognizerSettings pop = standardPop;
        pop.popTargetRecall = row.popRate;
        pop.popProbabilityThreshold = 0.999f;
        store(BurlixPreferences::recognizerSettingsKey(RoviroModelChoice::standard), pop.toJSON());
        RoviroSoundSettings cluck = acting();
        cluck.targetRecall = row.cluckRate;
        cluck.confidence = 0.999f;
        store(BurlixPreferences::roviroSoundSettingsKey, json::Value::array({"cluck", cluck.toJSON()}));
        ASSERT_TRUE(defaults.set("cluckSoundSettingsMigrated", true));  // the older run had moved the cluck's settings

        Log::Capture log;
        build(RoviroModelChoice::standard);
        const RoviroCatchRateKeeper keeper(controller);  // as the session's start makes it
        runMain();

        const RoviroRecognizerSettings popNow = *controller->nativeRoviroSettings;
        const RoviroSoundSettings cluckNow = controller->settingsFor(RoviroSound::cluck);
        if (row.popRate == 0) {
            EXPECT_EQ(popNow.popTargetRecall, standardPop.popTargetRecall);
            EXPECT_EQ(popNow.popProbabilityThreshold, standardPop.popProbabilityThreshold);
        } else {
            EXPECT_EQ(popNow.popTargetRecall, row.popRate);
            EXPECT_EQ(popNow.popProbabilityThreshold, calibration->point("pop", row.popRate)->cutoff);
        }
        if (row.cluckRate == 0) {
            EXPECT_EQ(cluckNow.targetRecall, standardCluck.targetRecall);
            EXPECT_EQ(cluckNow.confidence, standardCluck.confidence);
            EXPECT_EQ(persisted().at(RoviroSound::cluck).targetRecall, standardCluck.targetRecall) << "the refusal is stored";
        } else {
            EXPECT_EQ(cluckNow.targetRecall, row.cluckRate);
            EXPECT_EQ(cluckNow.confidence, calibration->point("cluck", row.cluckRate)->cutoff);
        }
        const std::string refused = row.popRate == 0 ? "pop" : "cluck";
        const auto lines = log.lines();
        const auto said = [&](const std::string& sound) {
            const std::string start = "[Burlix] Stored catch rate 0 for " + sound + " refused: ";
            return std::ranges::count_if(lines, [&](const std::string& line) { return line.starts_with(start); });
        };
        EXPECT_EQ(said(refused), 1);
        EXPECT_EQ(said(refused == "pop" ? "cluck" : "pop"), 0);
    }
}

TEST_F(ControllerSoundSettings, ModelSwitchPublishesStoresAndResetsTheModelState) {
    build(RoviroModelChoice::standard);
    controller->roviroSoundStatus.set({{RoviroSound::cluck, SoundActionStatus{}}});
    controller->nativeRoviroConfidence.set(0.5f);
    controller->roviroSoundRequests.insert_or_assign(RoviroSound::cluck, Uuid::random());
    controller->pendingSpeechVetoes.insert_or_assign(Uuid::random(), RoviroSound::cluck);
    advance(5);

    controller->setRoviroModel(RoviroModelChoice::expanded, false);
    EXPECT_EQ(*controller->roviroModel, RoviroModelChoice::expanded);
    EXPECT_EQ(BurlixPreferences::roviroModel(defaults), RoviroModelChoice::expanded);
    EXPECT_TRUE(controller->roviroSoundStatus->empty());
    EXPECT_EQ(*controller->nativeRoviroConfidence, std::nullopt);
    EXPECT_TRUE(controller->roviroSoundRequests.empty());
    EXPECT_TRUE(controller->pendingSpeechVetoes.empty());
    EXPECT_EQ(controller->roviroModelChangedAt, clock->uptime());
    EXPECT_FALSE(controller->isChangingRoviroModel);
    // Capture is stopped and the controller never started: nothing is started.
    EXPECT_FALSE(controller->isCapturing);

    // The same choice again only empties the pending speech vetoes.
    controller->roviroSoundStatus.set({{RoviroSound::cluck, SoundActionStatus{}}});
    controller->pendingSpeechVetoes.insert_or_assign(Uuid::random(), RoviroSound::cluck);
    controller->setRoviroModel(RoviroModelChoice::expanded, false);
    EXPECT_TRUE(controller->pendingSpeechVetoes.empty());
    EXPECT_FALSE(controller->roviroSoundStatus->empty());
    // With reload the whole switch runs.
    controller->setRoviroModel(RoviroModelChoice::expanded, true);
    EXPECT_TRUE(controller->roviroSoundStatus->empty());
}

TEST_F(ControllerSoundSettings, TuningPlotsTheOpenPageAndPausesItOnlyWhileTheApplicationIsActive) {
    build(RoviroModelChoice::expanded);
    const auto live = ModelChoice::sounds(RoviroModelChoice::expanded);
    ASSERT_NE(std::ranges::find(live, RoviroSound::cluck), live.end());
    RoviroSoundSettings off = controller->settingsFor(RoviroSound::cluck);
    off.enabled = false;
    setSettings(RoviroSound::cluck, off);
    ASSERT_FALSE(controller->isRecognizing(RoviroSound::cluck));
    FakeNative& worker = native();

    // Inactive: plotted, not paused, still not recognised; the same call again changes nothing.
    controller->setRoviroSoundTuning(RoviroSound::cluck, false);
    EXPECT_EQ(controller->roviroSoundVisibleForPlot, RoviroSound::cluck);
    EXPECT_EQ(*controller->roviroSoundPausedForTuning, std::nullopt);
    EXPECT_EQ(worker.plotted, (std::vector<std::optional<RoviroSound>>{RoviroSound::cluck}));
    EXPECT_EQ(worker.cluckPlotted, std::vector<bool>{true});
    EXPECT_EQ(worker.cluck, std::vector<bool>{false});
    const std::size_t settingsSent = worker.soundSettings.size();
    controller->setRoviroSoundTuning(RoviroSound::cluck, false);
    EXPECT_EQ(worker.cluck.size(), 1u);
    EXPECT_EQ(worker.soundSettings.size(), settingsSent);

    // Active: paused, so recognised although switched off; the plot is not sent again.
    controller->setRoviroSoundTuning(RoviroSound::cluck, true);
    EXPECT_EQ(*controller->roviroSoundPausedForTuning, RoviroSound::cluck);
    EXPECT_TRUE(controller->isRecognizing(RoviroSound::cluck));
    EXPECT_EQ(worker.cluck.back(), true);
    EXPECT_EQ(worker.plotted.size(), 1u);
    EXPECT_GT(worker.soundSettings.size(), settingsSent);

    // The page closes: both end, cluck stops and its held cue is hidden.
    heldVisuals.clear();
    controller->setRoviroSoundTuning(std::nullopt, true);
    EXPECT_EQ(controller->roviroSoundVisibleForPlot, std::nullopt);
    EXPECT_EQ(*controller->roviroSoundPausedForTuning, std::nullopt);
    EXPECT_FALSE(controller->isRecognizing(RoviroSound::cluck));
    EXPECT_EQ(worker.plotted.back(), std::nullopt);
    EXPECT_EQ(worker.cluckPlotted.back(), false);
    EXPECT_EQ(worker.cluck.back(), false);
    EXPECT_EQ(heldVisuals, (std::vector<std::pair<std::string, std::string>>{{"cluck", "off"}}));
}

TEST_F(ControllerSoundSettings, TuningASoundOutsideTheLiveModelPlotsAndPausesNothing) {
    build(RoviroModelChoice::standard);
    const auto live = ModelChoice::sounds(RoviroModelChoice::standard);
    ASSERT_EQ(std::ranges::find(live, RoviroSound::horseCall), live.end());
    controller->setRoviroSoundTuning(RoviroSound::horseCall, true);
    EXPECT_EQ(controller->roviroSoundVisibleForPlot, std::nullopt);
    EXPECT_EQ(*controller->roviroSoundPausedForTuning, std::nullopt);
    EXPECT_TRUE(native().plotted.empty());
    EXPECT_TRUE(native().cluck.empty());
}

}  // namespace
}  // namespace controller_sound_settings_tests
}  // namespace burlix::detectiontest
