// The running shadow follows the settings: changes reach the shadow worker while capture runs, a
// new shadow key reaches its model, and the scoreboard shown is the one of the current pair.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "BurlixCore/telemetry/CPULedger.h"
#include "Burlix/controller/ShadowSoundSettings.h"
#include "BurlixCore/sound/CaptureNameAdmission.h"
#include "tests/Burlix/controller/ShadowFixture.h"

namespace burlix::test {
namespace controller_shadow_configuration_tests {
namespace {

bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::ranges::find(lines, line) != lines.end();
}

class ShadowConfiguration : public ShadowFixture {
protected:
    // A controller whose capture configured the shadow worker, with the native model needed.
    BurlixController& running(std::optional<std::string> key) {
        BurlixController& c = buildWithShadow(std::move(key));
        c.harvestWanted = true;
        c.configureShadow(48'000);
        main->runUntilIdle();
        log.take();
        return c;
    }
    // Whether the comparator delivers results of the current generation: a live and a shadow
    // pop, and a hiss only the shadow model knows.
    bool compares(BurlixController& c) {
        std::vector<ShadowPairing::Result> results;
        c.shadowComparator->setOutcomeHandler([&](const ShadowPairing::Result& r) { results.push_back(r); });
        const double at = c.shadowGenerationStartedAt + 1;
        const auto detection = [](const char* label) {
            RoviroDetection d;
            d.label = label;
            d.confidence = 0.9f;
            return d;
        };
        liveWorker.comparison.onDetection(detection("pop"), at, c.shadowGeneration);
        shadowWorker.comparison.onDetection(detection("pop"), at + 0.05, c.shadowGeneration);
        shadowWorker.comparison.onDetection(detection("hiss"), at, c.shadowGeneration);
        runQueues();
        return !results.empty();
    }
};

TEST_F(ShadowConfiguration, SettingChangesReachTheRunningShadowWorker) {
    struct Case {
        const char* name;
        std::function<void(BurlixController&)> change;
    };
    const Case cases[] = {
        {"recogniser settings",
         [](BurlixController& c) {
             RoviroRecognizerSettings settings = *c.nativeRoviroSettings;
             settings.popProbabilityThreshold = 0.77f;
             c.nativeRoviroSettings.set(settings);
         }},
        {"a sound's settings",
         [](BurlixController& c) {
             RoviroSoundSettings cluck = c.settingsFor(RoviroSound::cluck);
             cluck.enabled = !cluck.enabled;
             c.setRoviroSoundSettings(cluck, RoviroSound::cluck, false);
         }},
        {"the speech gate", [](BurlixController& c) { c.speechGate.set(SpeechGate::off); }},
        {"the sound blockers", [](BurlixController& c) { c.soundBlockersEnabled.set(!*c.soundBlockersEnabled); }},
        {"the silent shadows", [](BurlixController& c) { c.silentShadowKeys.set({"builtin:guttural"}); }},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        BurlixController& c = running("builtin:expanded");
        const Uuid generation = c.shadowGeneration;
        each.change(c);
        main->runUntilIdle();
        const std::vector<std::string> calls = log.take();
        EXPECT_TRUE(contains(calls, "shadow.settings"));
        EXPECT_TRUE(contains(calls, "shadow.soundSettings"));
        ASSERT_TRUE(shadowWorker.updatedSettings);
        EXPECT_EQ(shadowWorker.updatedSettings->popProbabilityThreshold, c.nativeRoviroSettings->popProbabilityThreshold);
        EXPECT_TRUE(contains(calls, c.isRecognizing(RoviroSound::cluck) ? "shadow.cluck on" : "shadow.cluck off"));
        // Settings alone start no new generation, and the comparison still runs.
        EXPECT_EQ(c.shadowGeneration, generation);
        EXPECT_EQ(shadowWorker.comparisonGeneration, c.shadowGeneration);
        EXPECT_TRUE(compares(c));
    }
}

TEST_F(ShadowConfiguration, TheLiveMonitorShowsShadowRowsWhileVisibleAndOnlyCurrentFrames) {
    BurlixController& c = running("builtin:expanded");
    // Hidden: the worker makes no monitoring frames.
    c.updateShadowLiveMonitoring();
    EXPECT_TRUE(shadowWorker.liveRows.empty());
    EXPECT_FALSE(shadowWorker.onLiveFrame);

    c.isLiveSoundsVisible = true;
    c.updateShadowLiveMonitoring();
    const std::vector<RoviroShadowLiveRow> rows = shadowWorker.liveRows;
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(*c.liveSounds.shadowRows, rows);
    const std::set<std::string> only = c.shadowOnlySounds();
    std::vector<std::string> names;
    for (const RoviroShadowLiveRow& row : rows) {
        names.push_back(row.sound.rawValue());
        EXPECT_TRUE(only.contains(row.sound.rawValue())) << row.sound.rawValue();
        ASSERT_TRUE(row.threshold) << "a plain shadow sound shows against its own settings";
        EXPECT_FALSE(row.strictPower);
    }
    EXPECT_TRUE(std::ranges::is_sorted(names));

    // A frame captured before the generation began is dropped; a later one shows.
    const auto handler = shadowWorker.onLiveFrame;
    ASSERT_TRUE(handler);
    RoviroLiveFrame frame;
    frame.frameIndex = 7;
    handler(frame, c.shadowGenerationStartedAt - 0.5);
    main->runUntilIdle();
    EXPECT_EQ(*c.liveSounds.shadowFrame, std::nullopt);
    handler(frame, c.shadowGenerationStartedAt + 0.5);
    main->runUntilIdle();
    EXPECT_EQ(*c.liveSounds.shadowFrame, frame);

    // A new generation takes the rows away; the old handler's frames no longer show.
    c.invalidateShadowComparison();
    EXPECT_TRUE(shadowWorker.liveRows.empty());
    EXPECT_FALSE(shadowWorker.onLiveFrame);
    EXPECT_TRUE(c.liveSounds.shadowRows->empty());
    EXPECT_EQ(*c.liveSounds.shadowFrame, std::nullopt);
    handler(frame, c.shadowGenerationStartedAt + 1);
    main->runUntilIdle();
    EXPECT_EQ(*c.liveSounds.shadowFrame, std::nullopt);
    // Binding the new generation brings them back.
    c.bindShadowComparison();
    EXPECT_EQ(shadowWorker.liveRows, rows);

    // Hidden again: frames already on their way are dropped.
    const auto current = shadowWorker.onLiveFrame;
    c.isLiveSoundsVisible = false;
    current(frame, c.shadowGenerationStartedAt + 1);
    main->runUntilIdle();
    EXPECT_EQ(*c.liveSounds.shadowFrame, std::nullopt);
}

TEST_F(ShadowConfiguration, NothingReachesTheWorkerWhileCaptureIsStoppedOrTheLiveModelSwitches) {
    for (bool switching : {false, true}) {
        SCOPED_TRACE(switching ? "switching" : "not capturing");
        BurlixController& c = switching ? running("builtin:expanded") : buildWithShadow("builtin:expanded");
        log.take();
        c.isChangingRoviroModel = switching;
        const Uuid generation = c.shadowGeneration;
        c.refreshShadow();
        for (const std::string& call : log.take()) EXPECT_NE(call.rfind("shadow.", 0), 0u) << call;
        EXPECT_EQ(c.shadowGeneration, generation);
        c.isChangingRoviroModel = false;
    }
}

TEST_F(ShadowConfiguration, WhetherTheShadowRunsFollowsTheNativeModelAndStartsAGeneration) {
    BurlixController& c = running("builtin:expanded");
    ASSERT_TRUE(c.shadowWorkerEnabled);
    // Nothing asks for the native model any longer.
    c.harvestWanted = false;
    turnOffLiveSounds(c);
    ASSERT_FALSE(c.needsNativeRoviroModel());
    EXPECT_FALSE(c.shadowWorkerEnabled);
    EXPECT_TRUE(contains(log.take(), "shadow.disable"));
    EXPECT_FALSE(compares(c));

    // The speech gate with a subscriber needs it again: a new generation compares.
    const Uuid generation = c.shadowGeneration;
    c.roviroGateEnabled.set(true);
    c.setRoviroGateSubscribed(true);
    main->runUntilIdle();
    ASSERT_TRUE(c.needsNativeRoviroModel());
    EXPECT_TRUE(c.shadowWorkerEnabled);
    EXPECT_TRUE(contains(log.take(), "shadow.enable"));
    EXPECT_NE(c.shadowGeneration, generation);
    EXPECT_TRUE(compares(c));
}

TEST_F(ShadowConfiguration, ANewCardStartsAGeneration) {
    installLibraryModel("drones", {"silence", "pop", "drone"});
    cards["drones"] = cardWithSounds("drones", {{"drone", true}});
    BurlixController& c = running("library:drones");
    const Uuid generation = c.shadowGeneration;
    c.refreshShadow();
    EXPECT_EQ(c.shadowGeneration, generation) << "the same card";
    cards["drones"] = cardWithSounds("drones", {{"drone", false}});
    c.refreshShadow();
    EXPECT_NE(c.shadowGeneration, generation);
    EXPECT_EQ(c.shadowTrialDigest, ShadowSoundSettings::digest(cards["drones"]));
}

TEST_F(ShadowConfiguration, ANewShadowKeyReachesTheRunningWorkersModel) {
    const std::string secret = "Jane's pops";
    installLibraryModel(secret, {"silence", "pop", "drone"});
    struct Case {
        const char* name;
        std::optional<std::string> key;
        std::string select;
        std::string identity;
        bool loader;
    };
    const Case cases[] = {
        {"another built-in", "builtin:guttural", "shadow.select guttural enabled reload", "builtin:guttural", true},
        {"a library model", "library:" + secret, "shadow.select trained enabled reload",
         "library:" + CaptureNameAdmission::modelOutput(secret), true},
        {"no shadow", std::nullopt, "shadow.select standard disabled reload", "inactive", false},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        BurlixController& c = running("builtin:expanded");
        const Uuid generation = c.shadowGeneration;
        c.shadowModelKey.set(each.key);
        main->runUntilIdle();
        const std::vector<std::string> calls = log.take();
        EXPECT_TRUE(contains(calls, each.select));
        EXPECT_EQ(shadowWorker.hasLoader, each.loader);
        ASSERT_TRUE(shadowWorker.cpuBucket);
        EXPECT_EQ(shadowWorker.cpuBucket->counter, CPULedger::shared().shadowBucket(each.identity).counter);
        EXPECT_EQ(c.shadowWorkerEnabled, each.key.has_value());
        EXPECT_NE(c.shadowGeneration, generation);
        EXPECT_EQ(shadowWorker.comparisonGeneration, c.shadowGeneration);
    }
}

TEST_F(ShadowConfiguration, AKeyWrittenWhileCaptureIsStoppedWaitsForTheNextStart) {
    BurlixController& c = buildWithShadow(std::nullopt);
    log.take();
    const Uuid generation = c.shadowGeneration;
    c.shadowModelKey.set("builtin:expanded");
    for (const std::string& call : log.take()) EXPECT_NE(call.rfind("shadow.", 0), 0u) << call;
    EXPECT_FALSE(shadowWorker.hasLoader);
    EXPECT_NE(c.shadowGeneration, generation);

    // Writing the key already stored changes nothing.
    const Uuid current = c.shadowGeneration;
    c.shadowModelKey.set("builtin:expanded");
    EXPECT_EQ(c.shadowGeneration, current);
}

// The shown monitor's shadow rows follow a key written while capture is stopped, instead of
// staying empty until the next start.
TEST_F(ShadowConfiguration, TheShownMonitorListsANewShadowsRowsWhileCaptureIsStopped) {
    BurlixController& c = buildWithShadow(std::nullopt);
    c.isLiveSoundsVisible = true;
    c.shadowModelKey.set("builtin:expanded");
    const std::set<std::string> only = c.shadowOnlySounds();
    ASSERT_FALSE(only.empty());
    std::set<std::string> shown;
    for (const RoviroShadowLiveRow& row : *c.liveSounds.shadowRows) shown.insert(row.sound.rawValue());
    EXPECT_EQ(shown, only);

    // Taking the shadow away empties them again.
    c.shadowModelKey.set(std::nullopt);
    EXPECT_TRUE(c.liveSounds.shadowRows->empty());
}

TEST_F(ShadowConfiguration, TheScoreboardShownIsTheStoredBoardOfTheCurrentPair) {
    BurlixController& c = buildWithShadow(std::nullopt);
    const std::string expanded = ModelChoice::title(RoviroModelChoice::expanded);
    const std::string standardPair = ModelChoice::title(RoviroModelChoice::standard) + " \u2192 " + expanded;
    ShadowScoreboard stored;
    stored.tallies["pop"] = ShadowScoreboard::Tally{3, 1, 0, 0};
    scoreboards.save(stored, standardPair, defaults);
    scoreboardQueue->advance(1);
    EXPECT_EQ(*c.shadowScoreboard, ShadowScoreboard{}) << "no shadow, no pair";

    c.shadowModelKey.set("builtin:expanded");
    EXPECT_EQ(c.shadowPairKey(), standardPair);
    EXPECT_EQ(*c.shadowScoreboard, stored);

    // A switch of the live model shows the new pair's board, empty when there is none, and
    // starts a new comparison generation.
    const Uuid generation = c.shadowGeneration;
    c.setRoviroModel(RoviroModelChoice::guttural, false);
    main->runUntilIdle();
    EXPECT_EQ(c.shadowPairKey(), ModelChoice::title(RoviroModelChoice::guttural) + " \u2192 " + expanded);
    EXPECT_EQ(*c.shadowScoreboard, ShadowScoreboard{});
    EXPECT_NE(c.shadowGeneration, generation);
    c.setRoviroModel(RoviroModelChoice::standard, false);
    main->runUntilIdle();
    EXPECT_EQ(*c.shadowScoreboard, stored);
}

}  // namespace
}  // namespace controller_shadow_configuration_tests
}  // namespace burlix::test
