#include "BurlixCore/sound/RoviroSound.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "BurlixCore/sound/RoviroSoundRegistry.h"
#include "BurlixCore/library/TrainedModelFacts.h"
#include "Platform/Log.h"
#include "BurlixCore/support/RecordCoding.h"
#include "tests/support/HelperProcess.h"

namespace burlix {
namespace roviro_sound_tests {
namespace {

// Installs a trained-model summary hook for one test and restores the previous one.
class TrainedHookScope {
public:
    explicit TrainedHookScope(std::function<TrainedModelFacts()> hook) : previous_(TrainedModelHook::summary) {
        TrainedModelHook::summary = std::move(hook);
    }
    ~TrainedHookScope() { TrainedModelHook::summary = previous_; }

private:
    std::function<TrainedModelFacts()> previous_;
};

TEST(RoviroSound, BuiltInCatalogue) {
    struct Row {
        std::string rawValue, title, plotName, plotPlural;
        bool continuous, blockerOnly, generic, recognitionSettings, soundActions;
    };
    const Row rows[] = {
        {"pop", "Pop", "pop", "pops", false, false, false, false, false},
        {"cluck", "Cluck", "cluck", "clucks", false, false, false, true, true},
        {"hiss", "Hiss", "hiss", "hisses", true, false, true, true, true},
        {"hum", "Hum", "hum", "hums", true, false, true, true, true},
        {"shush", "Shush", "shush", "shushes", true, false, true, true, true},
        {"horse_call", "Horse call", "horse call", "horse calls", false, false, true, true, true},
        {"rolling-rs", "Rolling R", "rolling R", "rolling R sounds", true, false, true, true, true},
        {"gulp", "Gulp", "gulp", "gulps", false, false, true, true, true},
        {"guttural", "Guttural", "guttural", "guttural sounds", true, false, true, true, true},
        {"blowing_air_through_lips", "Blow through lips", "blow through lips", "blows through the lips", true, false,
         true, true, true},
        {"f_blowing_through_teeth", "F through teeth", "f through teeth", "F sounds through the teeth", true, false,
         true, true, true},
        {"zzh", "Zzh", "zzh", "zzh sounds", true, false, true, true, true},
        {"bell", "Bell", "bell", "bell sounds", false, false, true, true, true},
        {"bell2", "Bell 2", "bell 2", "bell 2 sounds", false, false, true, true, true},
        {"harmonica", "Harmonica", "harmonica", "harmonica sounds", true, false, true, true, true},
        {"speech", "Speech", "speech", "speech", true, true, true, true, false},
        {"background", "Background", "background", "background sounds", true, true, true, true, false},
    };
    const auto& builtIn = RoviroSound::builtIn();
    ASSERT_EQ(builtIn.size(), std::size(rows));
    for (std::size_t i = 0; i < builtIn.size(); ++i) {
        const auto& row = rows[i];
        const auto& sound = builtIn[i];
        SCOPED_TRACE(row.rawValue);
        EXPECT_EQ(sound.rawValue(), row.rawValue);
        EXPECT_TRUE(sound.isBuiltIn());
        EXPECT_EQ(sound.title(), row.title);
        EXPECT_EQ(sound.plotName(), row.plotName);
        EXPECT_EQ(sound.plotPlural(), row.plotPlural);
        EXPECT_EQ(sound.isContinuous(), row.continuous);
        EXPECT_EQ(sound.isBlockerOnly(), row.blockerOnly);
        EXPECT_EQ(sound.isMatchedGenerically(), row.generic);
        EXPECT_EQ(sound.usesRecognitionSettings(), row.recognitionSettings);
        EXPECT_EQ(sound.usesSoundActions(), row.soundActions);
        EXPECT_EQ(RoviroSound::fromRawValue(row.rawValue), sound);
    }
    EXPECT_EQ(RoviroSound::horseCall.rawValue(), "horse_call");
    EXPECT_EQ(RoviroSound::rollingR.rawValue(), "rolling-rs");
    // The built-ins first, then whatever labels the process has registered so far (a registered
    // label stays a sound for the life of the process).
    std::vector<RoviroSound> all = builtIn;
    for (RoviroSound extra : RoviroSoundRegistry::shared().extraSounds()) {
        EXPECT_FALSE(extra.isBuiltIn()) << extra.rawValue();
        all.push_back(extra);
    }
    EXPECT_EQ(RoviroSound::allCases(), all);
}

TEST(RoviroSound, OnlyBuiltInAndRegisteredTextsAreSounds) {
    for (const std::string text : {"Pop", "silence", "", "new_label", "pop "}) {
        EXPECT_EQ(RoviroSound::fromRawValue(text), std::nullopt) << "'" << text << "'";
    }
    RoviroSoundRegistry::shared().registerLabels({"new_label"});
    EXPECT_EQ(RoviroSound::fromRawValue("new_label"), RoviroSound("new_label"));
    EXPECT_FALSE(RoviroSound("new_label").isBuiltIn());
}

TEST(RoviroSound, AcceptanceAsksTheTrainedSummaryWithoutHoldingTheRegistryLock) {
    int summaries = 0;
    // Computing the real summary registers the trained labels, which takes the registry lock.
    TrainedHookScope hook([&] {
        ++summaries;
        RoviroSoundRegistry::shared().registerLabels({"my_trained_pop"});
        return TrainedModelFacts{};
    });
    EXPECT_EQ(RoviroSound::fromRawValue("pop"), RoviroSound::pop);
    EXPECT_EQ(summaries, 0);  // built-ins never need the summary
    EXPECT_EQ(RoviroSound::fromRawValue("my_trained_pop"), RoviroSound("my_trained_pop"));
    EXPECT_EQ(summaries, 1);
    EXPECT_EQ(RoviroSound::fromRawValue("my_trained_pop"), RoviroSound("my_trained_pop"));
    EXPECT_EQ(summaries, 1);  // registered now
    EXPECT_EQ(RoviroSound::fromRawValue("unknown_label"), std::nullopt);
}

TEST(RoviroSoundRegistry, RegistrationKeepsNewAdmittedLabelsOnceAndCountsRefusedOnes) {
    auto& registry = RoviroSoundRegistry::shared();
    auto expected = registry.extraSounds();  // empty in a fresh process
    Log::Capture capture;
    registry.registerLabels({"hiss", "registered_label", "registered_label", "Bad Label", "silence"});
    expected.emplace_back("registered_label");
    EXPECT_EQ(registry.extraSounds(), expected);
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"[Burlix] Ignored 1 unsafe sound names"}));

    capture.clear();
    registry.registerLabels({std::string(65, 'a'), "a12345678", "a12345678", "second_label", "registered_label"});
    expected.emplace_back("second_label");
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"[Burlix] Ignored 2 unsafe sound names"}));
    EXPECT_EQ(registry.extraSounds(), expected);
    EXPECT_TRUE(registry.contains("second_label"));
    EXPECT_FALSE(registry.contains("hiss"));
    EXPECT_FALSE(registry.contains("silence"));

    capture.clear();
    registry.registerLabels({"pop", "registered_label"});
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_EQ(registry.extraSounds(), expected);

    // allCases: the built-ins, then the registered labels in registration order.
    auto all = RoviroSound::allCases();
    ASSERT_EQ(all.size(), 17 + expected.size());
    EXPECT_TRUE(std::equal(RoviroSound::builtIn().begin(), RoviroSound::builtIn().end(), all.begin()));
    EXPECT_EQ(all[all.size() - 2], RoviroSound("registered_label"));
    EXPECT_EQ(all.back(), RoviroSound("second_label"));
}

// A fresh process whose exit handler, registered before the registry is first used (so run
// after the statics made later are destroyed), still reads the registered sounds: 0 when it
// finds the one it registered.
const bool readAtExitRegistered = test::HelperProcess::add("registry-read-at-exit", [](const std::vector<std::string>&) {
    std::atexit([] { std::_Exit(RoviroSoundRegistry::shared().contains("exit_label") ? 0 : 5); });
    RoviroSoundRegistry::shared().registerLabels({"exit_label"});
    return 4;  // the exit handler decides
});

// Threads and exit handlers may ask for the sounds while the process ends: the registry is
// never destroyed under them.
TEST(RoviroSoundRegistry, OutlivesTheProcesssStatics) {
    ASSERT_TRUE(readAtExitRegistered);
    test::HelperProcess helper("registry-read-at-exit", {});
    ASSERT_TRUE(helper.started());
    EXPECT_EQ(helper.wait(), 0);
}

TEST(RoviroSound, LabelsWithoutInformationFollowTheTitleRule) {
    RoviroSoundRegistry::shared().registerLabels({"my_new-sound"});
    const RoviroSound sound("my_new-sound");
    EXPECT_EQ(sound.title(), "My new sound");
    EXPECT_EQ(sound.plotName(), "my new sound");
    EXPECT_EQ(sound.plotPlural(), "my new sounds");
    EXPECT_FALSE(sound.isContinuous());
    EXPECT_FALSE(sound.isBlockerOnly());
    EXPECT_TRUE(sound.isMatchedGenerically());
    EXPECT_TRUE(sound.usesRecognitionSettings());
    EXPECT_TRUE(sound.usesSoundActions());

    const std::pair<std::string, std::string> titles[] = {
        {"a_b_c", "A b c"}, {"_lead", " lead"}, {"x-", "X "}, {"", ""}, {"Done", "Done"}, {"9lives", "9lives"},
    };
    for (const auto& [label, title] : titles) EXPECT_EQ(RoviroSound::title(label), title) << label;
}

TEST(RoviroSoundRegistry, DisplayInformationReplacesTheRulesUntilItIsReplaced) {
    auto& registry = RoviroSoundRegistry::shared();
    registry.registerLabels({"whistle", "tongue_click"});
    registry.setInfo({
        {"whistle", ModelSoundInfo{"Soft whistle", "soft whistles", true}},
        {"tongue_click", ModelSoundInfo{"Blows through the lips", "Mic (wav)", false}},  // both refused
        {"Whistle", ModelSoundInfo{"Loud", "louds", true}},                              // key refused
    });
    const RoviroSound whistle("whistle");
    EXPECT_EQ(whistle.title(), "Soft whistle");
    EXPECT_EQ(whistle.plotName(), "soft whistle");
    EXPECT_EQ(whistle.plotPlural(), "soft whistles");
    EXPECT_TRUE(whistle.isContinuous());
    EXPECT_EQ(registry.info("tongue_click"), (ModelSoundInfo{std::nullopt, std::nullopt, false}));
    EXPECT_EQ(RoviroSound("tongue_click").title(), "Tongue click");
    EXPECT_EQ(registry.info("Whistle"), std::nullopt);
    // Built-ins keep their catalogue texts whatever the information says.
    registry.setInfo({{"pop", ModelSoundInfo{"Plop", "plops", true}}});
    EXPECT_EQ(RoviroSound::pop.title(), "Pop");
    EXPECT_FALSE(RoviroSound::pop.isContinuous());

    registry.setInfo({});
    EXPECT_EQ(whistle.title(), "Whistle");
    EXPECT_EQ(whistle.plotPlural(), "whistles");
    EXPECT_FALSE(whistle.isContinuous());
    EXPECT_TRUE(registry.contains("whistle"));
    // Display information registers nothing.
    registry.setInfo({{"hooter", ModelSoundInfo{"Hooter", std::nullopt, true}}});
    EXPECT_FALSE(registry.contains("hooter"));
}

TEST(RoviroSound, CodedAsItsRawValueWithoutAcceptance) {
    auto decoded = RoviroSound::fromJSON(test::parseJSON("\"Pop\""));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_NE(*decoded, RoviroSound::pop);
    EXPECT_FALSE(decoded->isBuiltIn());
    EXPECT_EQ(RoviroSound::horseCall.toJSON(), test::parseJSON("\"horse_call\""));
    EXPECT_EQ(RoviroSound::fromJSON(test::parseJSON("\"silence\"")), RoviroSound("silence"));
    for (const char* text : {"1", "null", "[\"pop\"]", "{}"}) {
        EXPECT_FALSE(RoviroSound::fromJSON(test::parseJSON(text)).has_value()) << text;
    }
}

}  // namespace
}  // namespace roviro_sound_tests
}  // namespace burlix
