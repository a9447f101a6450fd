// What a generic settings row is given without a controller: which rows a section lists, the
// row's identifier and help, the preference branch, and reads and writes once the controller
// is gone.
#include "Burlix/settings/SettingContext.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "Burlix/settings/SettingsRegistry.h"

namespace burlix {
namespace setting_context_tests {
namespace {

using Section = SettingDescriptor::Section;

std::vector<std::string> idsOf(const std::vector<const SettingDescriptor*>& rows) {
    std::vector<std::string> ids;
    for (const SettingDescriptor* row : rows) ids.push_back(row->id());
    return ids;
}

const SettingDescriptor& row(const std::string& id) { return *SettingsRegistry::byID().at(id); }

TEST(SettingContextRows, ACustomViewIsListedOnceForAllTheRowsThatNameIt) {
    const RoviroSound horse = RoviroSound::horseCall;
    const auto sequence = SettingContext::rows(horse, staticCapabilities(horse), Section::sequence);
    int callsToTrigger = 0;
    for (const SettingDescriptor* listed : sequence) callsToTrigger += listed->renderer.name == "callsToTrigger";
    EXPECT_EQ(callsToTrigger, 1);
    ASSERT_FALSE(sequence.empty());
    EXPECT_EQ(idsOf(sequence).front(), "requiredHorseCalls") << "the first in table order stands for the others";

    const RoviroSound cluck = RoviroSound::cluck;
    const auto blocking = idsOf(SettingContext::rows(cluck, staticCapabilities(cluck), Section::blocking));
    EXPECT_EQ(std::count(blocking.begin(), blocking.end(), "blockedBy"), 1);
    EXPECT_EQ(std::count(blocking.begin(), blocking.end(), "blockerRules"), 0);
    EXPECT_EQ(std::count(blocking.begin(), blocking.end(), "speechGate"), 1) << "plain rows all stay";
}

TEST(SettingContextRows, IdentifiersAndHelpFollowTheSound) {
    struct Row {
        RoviroSound sound;
        std::string identifier;
        std::string help;
    };
    const Row rows[] = {
        {RoviroSound::speech, "blockerConfidence", "Model speech score needed to start blocking."},
        {RoviroSound::background, "blockerConfidence", "Model background score needed to start blocking."},
        {RoviroSound::cluck, "roviroSoundConfidence", row("confidence").presentationFor(staticCapabilities(RoviroSound::cluck)).help},
    };
    for (const Row& expected : rows) {
        const SettingContext context{&row("confidence"), {}, expected.sound, staticCapabilities(expected.sound), nullptr};
        EXPECT_EQ(context.identifier(), expected.identifier) << expected.sound.rawValue();
        EXPECT_EQ(context.help(), expected.help) << expected.sound.rawValue();
        EXPECT_EQ(context.help().find("{sound}"), std::string::npos);
    }
}

struct FakePreferences final : PreferenceAccess {
    std::map<std::string, std::optional<bool>, std::less<>> values;  // none: an entry that is not Boolean
    bool hasEntry(std::string_view key) const override { return values.contains(key); }
    std::optional<bool> boolean(std::string_view key) const override { return values.find(key)->second; }
    void setBoolean(std::string_view key, bool value) override { values.find(key)->second = value; }
};

TEST(SettingContextValues, PreferenceRowsGoThroughThePreferencesAndNothingElse) {
    const SettingDescriptor& follows = row("roviroGateFollowsSpeechLabel");
    const RoviroSound speech = RoviroSound::speech;
    SettingContext unbound{&follows, {}, speech, staticCapabilities(speech), nullptr};
    EXPECT_FALSE(unbound.boolean()) << "no preference bound: no entry";
    unbound.setBoolean(true);  // stores the sound's settings unchanged; no controller here
    EXPECT_FALSE(unbound.boolean());

    FakePreferences preferences;
    preferences.values["roviroGateFollowsSpeechLabel"] = std::nullopt;
    SettingContext bound = unbound;
    bound.preferences = &preferences;
    EXPECT_FALSE(bound.boolean()) << "a value that is not Boolean shows off";
    bound.setBoolean(true);
    EXPECT_EQ(preferences.values["roviroGateFollowsSpeechLabel"], true);
    EXPECT_TRUE(bound.boolean());
    EXPECT_EQ(bound.number(), 0);
    EXPECT_EQ(bound.string(), std::nullopt);
}

TEST(SettingContextValues, WithoutAControllerReadsAreEmptyAndWritesDoNothing) {
    const SettingContext context{&row("confidence"), {}, RoviroSound::cluck, staticCapabilities(RoviroSound::cluck), nullptr};
    EXPECT_EQ(context.number(), 0);
    context.setNumber(90);
    EXPECT_FALSE(context.followsCatchRate());
    EXPECT_EQ(SettingContext::capabilitiesOf(nullptr, RoviroSound::cluck), staticCapabilities(RoviroSound::cluck));
}

}  // namespace
}  // namespace setting_context_tests
}  // namespace burlix
