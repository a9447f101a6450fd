// The main window's sidebar for the shipped and a trained model, the page each tab shows, and
// the stored selection with its check.
#include "Burlix/views/MainWindowModel.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "BurlixCore/library/TrainedRoviroModel.h"
#include "Platform/UserDefaults.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace main_window_model_tests {
namespace {

using MainWindowModel::Page;

// A row as "identifier=tab|title|image".
std::vector<std::string> describe(const std::vector<MainWindowModel::SidebarRow>& rows) {
    std::vector<std::string> lines;
    for (const auto& row : rows) {
        lines.push_back(row.identifier + "=" + row.tab.rawValue() + "|" + row.title + "|" + row.systemImage.value_or(""));
    }
    return lines;
}

BurlixTab tab(const std::string& name) { return *BurlixTab::fromRawValue(name); }

// A trained model on disk for the test's length. The model's summary is looked at once a second
// at most, and a test writes the manifest itself rather than through the library, so it drops
// the summary each time, as the library does after an install.
class MainWindowSidebar : public testing::Test {
protected:
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove(TrainedRoviroModel::manifestURL(), ignored);
        TrainedRoviroModel::invalidateCache();
    }
    static void trainedWith(const std::vector<std::string>& labels) {
        const auto manifest = TrainedRoviroModel::manifestURL();
        std::filesystem::create_directories(manifest.parent_path());
        test::writeFile(manifest, nlohmann::json{{"labels", labels}}.dump());
        TrainedRoviroModel::invalidateCache();
    }
};

TEST_F(MainWindowSidebar, ListsTheModelsActingSoundsThenKorvathHissThenItsBlockers) {
    // A trained model with a label of its own and only one of the two blocker labels.
    trainedWith({"silence", "background", "pop", "kiss_click", "speech"});

    struct Case {
        RoviroModelChoice model;
        std::vector<RoviroSound> compounds;
        std::vector<std::string> sounds;
        std::vector<std::string> blockers;
    };
    const std::vector<Case> cases{
        {RoviroModelChoice::standard, {},
         {"roviroCategory_pop=Pop|Pop|", "roviroCategory_cluck=Cluck|Cluck|"},
         {"roviroCategory_speech=Speech|Speech|waveform", "roviroCategory_background=Background|Background|speaker.wave.2"}},
        {RoviroModelChoice::expanded, {RoviroSound("pop_pop")},
         {"roviroCategory_pop=Pop|Pop|", "roviroCategory_cluck=Cluck|Cluck|", "roviroCategory_hiss=Roviro Hiss|Hiss|",
          "roviroCategory_hum=Hum|Hum|", "roviroCategory_shush=Shush|Shush|",
          "roviroCategory_horse_call=Horse call|Horse call|", "roviroCategory_rolling-rs=Rolling R|Rolling R|",
          "roviroCategory_pop_pop=sound:pop_pop|Pop pop|"},
         {"roviroCategory_speech=Speech|Speech|waveform", "roviroCategory_background=Background|Background|speaker.wave.2"}},
        {RoviroModelChoice::trained, {},
         {"roviroCategory_pop=Pop|Pop|", "roviroCategory_kiss_click=sound:kiss_click|Kiss click|"},
         {"roviroCategory_speech=Speech|Speech|waveform"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.model)));
        const auto bar = MainWindowModel::sidebar(c.model, c.compounds);
        EXPECT_EQ(describe(bar.sounds), c.sounds);
        EXPECT_EQ(describe(bar.blockers), c.blockers);
        EXPECT_EQ(describe({bar.korvathHiss}), std::vector<std::string>{"korvathHissCategory=Hiss|Korvath Hiss|"});
        EXPECT_EQ(bar.korvathHiss.help, std::optional<std::string>(MainWindowModel::korvathHissHelp));
        EXPECT_EQ(describe(bar.fixed), (std::vector<std::string>{"liveSoundsCategory=Live sounds|Live sounds|",
                                                                 "verdictsCategory=Verdicts|Verdicts|",
                                                                 "settingsCategory=Settings|Settings|"}));
    }
}

TEST_F(MainWindowSidebar, AModelWithoutBlockerLabelsHasNoBlockerRowsButKeepsKorvathHiss) {
    trainedWith({"silence", "pop", "cluck"});
    const auto bar = MainWindowModel::sidebar(RoviroModelChoice::trained, {});
    EXPECT_TRUE(bar.blockers.empty());
    EXPECT_EQ(bar.korvathHiss.tab, tab("Hiss"));
    EXPECT_EQ(bar.sounds.size(), 2u);
}

TEST(MainWindowPage, EachTabShowsItsPageAndOnlyTheLiveMonitorDoesNotScroll) {
    const std::vector<std::pair<std::string, Page>> cases{
        {"Settings", Page::settings},  {"Verdicts", Page::verdicts},   {"Live sounds", Page::liveSounds},
        {"Pop", Page::pop},            {"Hiss", Page::korvathHiss},    {"Speech", Page::blocker},
        {"Background", Page::blocker}, {"Roviro Hiss", Page::sound},   {"Cluck", Page::sound},
        {"sound:kiss", Page::sound},   {"sound:speech", Page::blocker}, {"sound:pop", Page::sound},
    };
    for (const auto& [name, page] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(MainWindowModel::page(tab(name)), page);
        EXPECT_EQ(MainWindowModel::scrolls(page), name != "Live sounds");
    }
}

TEST(MainWindowSelection, AStoredTabThatIsMissingUnknownOrOfAnotherTypeReadsPop) {
    struct Case {
        const char* what;
        std::optional<UserDefaults::Value> stored;
        std::string tab;
    };
    const std::vector<Case> cases{
        {"missing", std::nullopt, "Pop"},
        {"fixed", UserDefaults::Value(std::string("Verdicts")), "Verdicts"},
        {"per sound", UserDefaults::Value(std::string("sound:kiss")), "sound:kiss"},
        {"unknown", UserDefaults::Value(std::string("Nonsense")), "Pop"},
        {"other case", UserDefaults::Value(std::string("settings")), "Pop"},
        {"bare prefix", UserDefaults::Value(std::string("sound:")), "Pop"},
        {"a number", UserDefaults::Value(std::int64_t(3)), "Pop"},
        {"a Boolean", UserDefaults::Value(true), "Pop"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UserDefaults defaults;
        if (c.stored) {
            ASSERT_TRUE(defaults.set(MainWindowModel::selectedTabKey, *c.stored).has_value());
        }
        EXPECT_EQ(MainWindowModel::storedTab(defaults).rawValue(), c.tab);
    }
}

TEST(MainWindowSelection, ASoundTabWhoseSoundTheModelLacksBecomesPop) {
    const auto standard = MainWindowModel::modelSounds(RoviroModelChoice::standard, {});
    const auto withCompound = MainWindowModel::modelSounds(RoviroModelChoice::standard, std::vector{RoviroSound("pop_pop")});
    struct Case {
        std::string selected;
        const std::vector<RoviroSound>* sounds;
        std::string checked;
    };
    const std::vector<Case> cases{
        {"sound:gone", &standard, "Pop"},          {"Roviro Hiss", &standard, "Pop"},
        {"Cluck", &standard, "Cluck"},             {"Speech", &standard, "Speech"},
        {"Live sounds", &standard, "Live sounds"}, {"Verdicts", &standard, "Verdicts"},
        {"Hiss", &standard, "Hiss"},               {"Settings", &standard, "Settings"},
        {"sound:pop_pop", &standard, "Pop"},       {"sound:pop_pop", &withCompound, "sound:pop_pop"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.selected);
        EXPECT_EQ(MainWindowModel::checkedTab(tab(c.selected), *c.sounds).rawValue(), c.checked);
    }
    // "Pop" stays under a model without a pop label.
    EXPECT_EQ(MainWindowModel::checkedTab(tab("Pop"), std::vector{RoviroSound::cluck}).rawValue(), "Pop");
}

}  // namespace
}  // namespace main_window_model_tests
}  // namespace burlix
