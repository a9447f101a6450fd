// Main-window tabs: which texts make a tab, the sound each tab is about and back, the blocker
// tabs of a model, and equality and hashing by the raw text.
#include <gtest/gtest.h>

#include <unordered_set>

#include "Burlix/controller/BurlixTab.h"
#include "BurlixCore/library/TrainedModelFacts.h"

namespace burlix {
namespace burlix_tab_tests {
namespace {

TEST(BurlixTab, FixedTabsMapToTheirSoundsBothWays) {
    struct Row {
        const char* raw;
        std::optional<RoviroSound> sound;
    };
    const Row rows[] = {
        {"Pop", RoviroSound::pop},
        {"Roviro Hiss", RoviroSound::hiss},
        {"Horse call", RoviroSound::horseCall},
        {"Speech", RoviroSound::speech},
        {"Background", RoviroSound::background},
        {"Hiss", std::nullopt},  // the template hiss page has no model sound
        {"Live sounds", std::nullopt},
        {"Verdicts", std::nullopt},
        {"Settings", std::nullopt},
        {"sound:my_whistle", RoviroSound("my_whistle")},
        {"sound:pop", RoviroSound::pop},  // a stored per-sound tab of a sound with a fixed tab
        {"sound:Odd Name-1", RoviroSound("Odd Name-1")},
    };
    for (const Row& row : rows) {
        const auto tab = BurlixTab::fromRawValue(row.raw);
        ASSERT_TRUE(tab) << row.raw;
        EXPECT_EQ(tab->sound(), row.sound) << row.raw;
    }
    // Every built-in sound has its fixed tab, and that tab leads back to it.
    std::unordered_set<std::string> seen;
    for (const RoviroSound& sound : RoviroSound::builtIn()) {
        const BurlixTab tab = BurlixTab::fromSound(sound);
        EXPECT_FALSE(tab.rawValue().starts_with("sound:")) << sound.rawValue();
        EXPECT_EQ(tab.sound(), sound);
        EXPECT_TRUE(seen.insert(tab.rawValue()).second) << "one tab per sound";
    }
    EXPECT_EQ(BurlixTab::fromSound(RoviroSound::hiss).rawValue(), "Roviro Hiss");
    EXPECT_EQ(BurlixTab::fromSound(RoviroSound("my_whistle")).rawValue(), "sound:my_whistle");
}

TEST(BurlixTab, OnlyExactFixedNamesAndNamedSoundTabsAreTabs) {
    for (const char* refused : {"sound:", "pop", "Sound:pop", "", "live sounds", "SETTINGS", " Pop"}) {
        EXPECT_FALSE(BurlixTab::fromRawValue(refused)) << refused;
    }
    ASSERT_EQ(BurlixTab::allCases().size(), 21u);
    EXPECT_EQ(BurlixTab::allCases().front().rawValue(), "Live sounds");
    EXPECT_EQ(BurlixTab::allCases().back().rawValue(), "Settings");
    for (const BurlixTab& tab : BurlixTab::allCases()) EXPECT_EQ(BurlixTab::fromRawValue(tab.rawValue()), tab);
}

TEST(BurlixTab, TabsMadeEitherWayAreEqualAndHashAlike) {
    const BurlixTab byName = *BurlixTab::fromRawValue("sound:my_whistle");
    const BurlixTab bySound = BurlixTab::fromSound(RoviroSound("my_whistle"));
    EXPECT_EQ(byName, bySound);
    EXPECT_EQ(std::hash<BurlixTab>()(byName), std::hash<BurlixTab>()(bySound));
    EXPECT_EQ(BurlixTab::fromSound(RoviroSound::pop), *BurlixTab::fromRawValue("Pop"));
    EXPECT_NE(*BurlixTab::fromRawValue("sound:pop"), *BurlixTab::fromRawValue("Pop"));
}

TEST(BurlixTab, BlockerTabsFollowTheModelsOwnSounds) {
    const auto raw = [](const std::vector<BurlixTab>& tabs) {
        std::vector<std::string> names;
        for (const BurlixTab& tab : tabs) names.push_back(tab.rawValue());
        return names;
    };
    EXPECT_EQ(raw(BurlixTab::blockerTabs(RoviroModelChoice::expanded)), (std::vector<std::string>{"Speech", "Background"}));
    const auto saved = TrainedModelHook::summary;
    TrainedModelHook::summary = [] {
        TrainedModelFacts facts;
        facts.labels = {"silence", "pop", "whistle"};
        facts.blockers = {RoviroSound::pop, RoviroSound("whistle")};
        return facts;
    };
    EXPECT_TRUE(BurlixTab::blockerTabs(RoviroModelChoice::trained).empty()) << "no speech, no background";
    TrainedModelHook::summary = [] {
        TrainedModelFacts facts;
        facts.blockers = {RoviroSound("whistle"), RoviroSound::background, RoviroSound::speech};
        return facts;
    };
    EXPECT_EQ(raw(BurlixTab::blockerTabs(RoviroModelChoice::trained)), (std::vector<std::string>{"Background", "Speech"}))
        << "in the model's order";
    TrainedModelHook::summary = saved;
}

}  // namespace
}  // namespace burlix_tab_tests
}  // namespace burlix
