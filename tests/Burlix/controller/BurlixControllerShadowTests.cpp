// The shadow model's intake and its worker's configuration, on a controller whose workers record
// what they are given and whose comparator runs on manual queues.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "BurlixCore/telemetry/CPULedger.h"
#include "Burlix/models/ShadowDayLog.h"
#include "Burlix/controller/ShadowSoundSettings.h"
#include "BurlixCore/library/ModelLibrary.h"
#include "BurlixCore/sound/CaptureNameAdmission.h"
#include "tests/Burlix/controller/ShadowFixture.h"
#include "tests/support/TestSupport.h"

namespace burlix::test {
namespace burlix_controller_shadow_tests {
namespace {

class ShadowDetectionIntake : public ShadowFixture {};

TEST_F(ShadowDetectionIntake, OpensHoldsOnlyForFreshLastingShadowSounds) {
    // Live standard, shadow expanded: hiss, hum, shush, horse call and rolling R are the
    // shadow's own sounds; hiss lasts, the horse call does not.
    struct Case {
        const char* name;
        const char* label;
        double offset;  // from the generation's start
        bool oldGeneration;
        bool opens;
    };
    const Case cases[] = {
        {"continuous shadow sound", "hiss", 0.5, false, true},
        {"at the generation's start", "hum", 0.0, false, true},
        {"a moment before the start", "hum", -0.001, false, false},
        {"previous generation", "hiss", 0.5, true, false},
        {"not continuous", "horse_call", 0.5, false, false},
        {"neither compared nor the shadow's own", "speech", 0.5, false, false},
    };
    BurlixController& c = buildWithShadow("builtin:expanded");
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        const Uuid old = c.shadowGeneration;
        c.invalidateShadowComparison();
        const Uuid generation = each.oldGeneration ? old : c.shadowGeneration;
        c.handleShadowDetection(detection(each.label), c.shadowGenerationStartedAt + each.offset, generation);
        EXPECT_EQ(c.shadowHolds.holds().size(), each.opens ? 1u : 0u);
        if (each.opens) {
            EXPECT_EQ(c.shadowHolds.holds()[0].sound, each.label);
        }
    }
}

TEST_F(ShadowDetectionIntake, NothingHappensWithoutAShadowModelOrWithATimeThatIsNoNumber) {
    BurlixController& c = buildWithShadow(std::nullopt);
    c.handleShadowDetection(detection("hiss"), c.shadowGenerationStartedAt + 1, c.shadowGeneration);
    EXPECT_TRUE(c.shadowHolds.holds().empty());
    c.shadowModelKey.set("builtin:expanded");
    c.handleShadowDetection(detection("hiss"), std::nan(""), c.shadowGeneration);
    EXPECT_TRUE(c.shadowHolds.holds().empty());
}

TEST_F(ShadowDetectionIntake, LibraryLabelsLastOnlyWhereTheCardSaysSo) {
    installLibraryModel("drones", {"silence", "pop", "drone", "tap", "buzz"});
    cards["drones"] = cardWithSounds("drones", {{"drone", true}, {"tap", false}, {"buzz", std::nullopt}});
    BurlixController& c = buildWithShadow("library:drones");
    ASSERT_TRUE(c.shadowOnlySounds().contains("drone"));
    const double at = c.shadowGenerationStartedAt + 1;
    for (const char* label : {"tap", "buzz", "drone"}) c.handleShadowDetection(detection(label), at, c.shadowGeneration);
    ASSERT_EQ(c.shadowHolds.holds().size(), 1u);
    EXPECT_EQ(c.shadowHolds.holds()[0].sound, "drone");

    // Without the card nothing tells that the label lasts.
    cards.clear();
    c.handleShadowDetection(detection("drone"), at + 1, c.shadowGeneration);
    EXPECT_EQ(c.shadowHolds.holds().size(), 1u);
}

TEST_F(ShadowDetectionIntake, InvalidatingEndsCapturingHoldsThroughTheCaptureWorker) {
    auto requests = std::make_shared<RecordedClipRequests>();
    CaptureIntake intake;
    intake.clipRequests = requests;
    services.intake = &intake;
    BurlixController& c = buildWithShadow("builtin:expanded");
    c.handleShadowDetection(detection("hiss"), c.shadowGenerationStartedAt + 1, c.shadowGeneration);
    c.handleShadowDetection(detection("hum"), c.shadowGenerationStartedAt + 1, c.shadowGeneration);
    auto held = c.shadowHolds.capture("hiss", c.shadowGenerationStartedAt + 1);
    ASSERT_TRUE(held);
    clock->advance(2);
    c.invalidateShadowComparison();
    EXPECT_TRUE(c.shadowHolds.holds().empty());
    ASSERT_EQ(requests->ended.size(), 1u);
    EXPECT_EQ(requests->ended[0].first, held->id);
    EXPECT_EQ(requests->ended[0].second, clock->uptime());
}

class ShadowWorkerConfiguration : public ShadowFixture {};

TEST_F(ShadowWorkerConfiguration, ConfiguresTheWorkerForEachKindOfShadow) {
    const std::string secret = "Jane's pops";
    installLibraryModel(secret, {"silence", "pop", "drone"});
    struct Case {
        const char* name;
        std::optional<std::string> key;
        bool nativeNeeded;
        RoviroModelChoice choice;
        std::string identity;
        bool enabled;
        bool loader;
    };
    const Case cases[] = {
        {"no shadow", std::nullopt, true, RoviroModelChoice::standard, "inactive", false, false},
        {"built-in, native model not needed", "builtin:expanded", false, RoviroModelChoice::expanded,
         "builtin:expanded", false, true},
        {"built-in", "builtin:guttural", true, RoviroModelChoice::guttural, "builtin:guttural", true, true},
        {"library name needing admission", "library:" + secret, true, RoviroModelChoice::trained,
         "library:" + CaptureNameAdmission::modelOutput(secret), true, true},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        BurlixController& c = buildWithShadow(each.key);
        c.harvestWanted = each.nativeNeeded;
        if (!each.nativeNeeded) {
            turnOffLiveSounds(c);
            ASSERT_FALSE(c.needsNativeRoviroModel());
        }
        shadowWorker.last.reset();
        c.configureShadow(44'100);
        EXPECT_TRUE(c.shadowConfigured);
        EXPECT_EQ(c.shadowWorkerEnabled, each.enabled);
        EXPECT_EQ(c.shadowSampleRate, 44'100);
        EXPECT_EQ(c.shadowTrialDigest, ShadowSoundSettings::digest(std::nullopt));
        ASSERT_TRUE(shadowWorker.last);
        EXPECT_EQ(shadowWorker.last->inputSampleRate, 44'100);
        EXPECT_EQ(shadowWorker.last->enabled, each.enabled);
        EXPECT_EQ(shadowWorker.last->modelChoice, each.choice);
        EXPECT_FALSE(shadowWorker.last->liveMonitoringEnabled);
        EXPECT_FALSE(shadowWorker.last->cluckVisualizationEnabled);
        EXPECT_TRUE(shadowWorker.last->callbacks.onDetection);
        EXPECT_FALSE(shadowWorker.last->callbacks.onLiveFrame);
        EXPECT_EQ(shadowWorker.hasLoader, each.loader);
        ASSERT_TRUE(shadowWorker.cpuBucket);
        EXPECT_EQ(shadowWorker.cpuBucket->counter, CPULedger::shared().shadowBucket(each.identity).counter);
        EXPECT_EQ(shadowWorker.comparisonGeneration, c.shadowGeneration);
        if (each.key) {
            EXPECT_TRUE(ShadowDayLog::shared().hasTimer());
        }

        // The comparator compares only while the shadow runs.
        std::vector<ShadowPairing::Result> results;
        c.shadowComparator->setOutcomeHandler([&](const ShadowPairing::Result& r) { results.push_back(r); });
        const double at = c.shadowGenerationStartedAt + 1;
        liveWorker.comparison.onDetection(detection("pop"), at, c.shadowGeneration);
        shadowWorker.comparison.onDetection(detection("pop"), at + 0.05, c.shadowGeneration);
        runQueues();
        EXPECT_EQ(results.size(), each.enabled ? 1u : 0u);
    }
}

TEST_F(ShadowWorkerConfiguration, TheShadowHearsTheCluckWhenTheLiveModelDoes) {
    for (bool liveCluck : {true, false}) {
        SCOPED_TRACE(liveCluck);
        BurlixController& c = buildWithShadow("builtin:expanded");
        RoviroSoundSettings cluck = c.settingsFor(RoviroSound::cluck);
        cluck.enabled = liveCluck;
        c.setRoviroSoundSettings(cluck, RoviroSound::cluck, false);
        main->runUntilIdle();
        c.configureShadow(48'000);
        ASSERT_TRUE(shadowWorker.last);
        EXPECT_EQ(shadowWorker.last->cluckEnabled, c.isRecognizing(RoviroSound::cluck));
        EXPECT_EQ(shadowWorker.last->cluckEnabled, liveCluck);
    }
}

TEST_F(ShadowWorkerConfiguration, ShadowOnlySoundsRunWithoutActions) {
    BurlixController& c = buildWithShadow("builtin:expanded");
    c.harvestWanted = true;
    c.configureShadow(48'000);
    ASSERT_TRUE(shadowWorker.last);
    const auto& settings = shadowWorker.last->soundSettings;
    auto hiss = settings.find(RoviroSound::hiss);
    ASSERT_NE(hiss, settings.end());
    EXPECT_TRUE(hiss->second.enabled);
    EXPECT_EQ(hiss->second.action, RoviroSoundAction::none);
    EXPECT_FALSE(hiss->second.showsCards);
    // Which of the shadow's own sounds last, for its activity reports.
    EXPECT_EQ(shadowWorker.soundKinds.at(RoviroSound::hiss), true);
    EXPECT_EQ(shadowWorker.soundKinds.at(RoviroSound::horseCall), false);
}

TEST_F(ShadowWorkerConfiguration, ShadowReportsReachTheComparatorAndTheHolds) {
    BurlixController& c = buildWithShadow("builtin:expanded");
    c.harvestWanted = true;
    c.configureShadow(48'000);
    std::vector<ShadowPairing::Result> results;
    c.shadowComparator->setOutcomeHandler([&](const ShadowPairing::Result& r) { results.push_back(r); });
    const Uuid generation = c.shadowGeneration;
    const double at = c.shadowGenerationStartedAt + 1;
    shadowWorker.comparison.onDetection(detection("hiss", 0.7f), at, generation);
    liveWorker.comparison.onDetection(detection("pop"), at, generation);
    liveWorker.comparison.onProgress(at + 1, generation);
    shadowWorker.comparison.onProgress(at + 1, generation);
    runQueues();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].outcome, ShadowPairing::Outcome::shadowSound);
    EXPECT_EQ(results[0].event.sound, "hiss");
    EXPECT_EQ(results[1].outcome, ShadowPairing::Outcome::liveOnly);
    ASSERT_EQ(c.shadowHolds.holds().size(), 1u);
    EXPECT_EQ(c.shadowHolds.holds()[0].sound, "hiss");
}

TEST_F(ShadowWorkerConfiguration, AnAudioGapStartsAFreshGenerationWhileTheShadowRuns) {
    BurlixController& c = buildWithShadow("builtin:expanded");
    c.harvestWanted = true;
    c.configureShadow(48'000);
    std::vector<ShadowPairing::Result> results;
    c.shadowComparator->setOutcomeHandler([&](const ShadowPairing::Result& r) { results.push_back(r); });
    const Uuid spoiled = c.shadowGeneration;
    const double at = c.shadowGenerationStartedAt + 1;
    liveWorker.comparison.onDetection(detection("pop"), at, spoiled);
    shadowWorker.comparison.onAudioGap(spoiled);
    shadowWorker.comparison.onDetection(detection("pop"), at, spoiled);
    clock->advance(1);
    runQueues();
    EXPECT_TRUE(results.empty());
    ASSERT_NE(c.shadowGeneration, spoiled);
    EXPECT_EQ(shadowWorker.comparisonGeneration, c.shadowGeneration);
    EXPECT_EQ(liveWorker.comparisonGeneration, c.shadowGeneration);

    // The new generation compares again; its handler was bound afresh.
    c.shadowComparator->setOutcomeHandler([&](const ShadowPairing::Result& r) { results.push_back(r); });
    const double later = c.shadowGenerationStartedAt + 1;
    liveWorker.comparison.onDetection(detection("pop"), later, c.shadowGeneration);
    shadowWorker.comparison.onDetection(detection("pop"), later, c.shadowGeneration);
    runQueues();
    EXPECT_EQ(results.size(), 1u);

    // A gap of an older generation only suspends that one.
    const Uuid current = c.shadowGeneration;
    shadowWorker.comparison.onAudioGap(spoiled);
    runQueues();
    EXPECT_EQ(c.shadowGeneration, current);
}

TEST_F(ShadowWorkerConfiguration, StoppingCaptureEndsTheGeneration) {
    BurlixController& c = buildWithShadow("builtin:expanded");
    c.harvestWanted = true;
    c.configureShadow(48'000);
    const Uuid generation = c.shadowGeneration;
    c.handleShadowDetection(detection("hiss"), c.shadowGenerationStartedAt + 1, generation);
    ASSERT_EQ(c.shadowHolds.holds().size(), 1u);
    auto finish = c.stopCapture(true);
    if (finish) finish();
    EXPECT_NE(c.shadowGeneration, generation);
    EXPECT_FALSE(c.shadowConfigured);
    EXPECT_TRUE(c.shadowHolds.holds().empty());
}

}  // namespace
}  // namespace burlix_controller_shadow_tests
}  // namespace burlix::test
