// The main window's switch of the controller's live work, as the ordered calls it makes on a
// recording controller side.
#include "Burlix/controller/LiveWorkSwitch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace burlix {
namespace live_work_switch_tests {
namespace {

// Keeps the flags the switch reads and writes, and notes every call that is not a plain read.
// `needed` is what `needsNativeRoviroModel` answers: the live monitor, the speech page or the harvest meter shown.
struct RecordingWork final : LiveWork {
    bool liveSounds = false, speechPage = false, harvestMeter = false, hissPage = false;
    std::vector<std::string> calls;

    bool liveSoundsShown() const override { return liveSounds; }
    void setLiveSoundsShown(bool shown) override {
        liveSounds = shown;
        calls.push_back(std::string("liveSounds ") + (shown ? "on" : "off"));
    }
    bool speechPageShown() const override { return speechPage; }
    void setSpeechPageShown(bool shown) override {
        speechPage = shown;
        calls.push_back(std::string("speechPage ") + (shown ? "on" : "off"));
    }
    bool harvestMeterShown() const override { return harvestMeter; }
    void setHarvestMeterShown(bool shown) override {
        harvestMeter = shown;
        calls.push_back(std::string("harvestMeter ") + (shown ? "on" : "off"));
    }
    bool needsNativeRoviroModel() const override { return liveSounds || speechPage || harvestMeter; }
    void clearLiveSounds() override { calls.push_back("clearLiveSounds"); }
    void pauseSpeechPower() override { calls.push_back("pauseSpeechPower"); }
    bool hissPageShown() const override { return hissPage; }
    void hideHissPage() override {
        hissPage = false;
        calls.push_back("hideHissPage");
    }
    void updateShadowLiveMonitoring() override { calls.push_back("shadow"); }
    void updateLiveFramesWanted() override { calls.push_back("frames"); }
    void setJudgesEveryWindow(bool judges) override { calls.push_back(std::string("judges ") + (judges ? "on" : "off")); }
    void updateNativeRoviroModel(bool wasNeeded, bool retry) override {
        calls.push_back(std::string("native wasNeeded=") + (wasNeeded ? "1" : "0") + " retry=" + (retry ? "1" : "0"));
    }
    void setHissViewVisible(bool visible) override {
        hissPage = visible;
        calls.push_back(std::string("hissView ") + (visible ? "on" : "off"));
    }
    void setRoviroSoundTuning(const std::optional<RoviroSound>& sound, bool active) override {
        calls.push_back("tuning " + (sound ? sound->rawValue() : std::string("none")) + (active ? " active" : " inactive"));
    }
};

LiveWorkSwitch::WindowState focusedOn(const std::string& tab) {
    return {.selectedTab = *BurlixTab::fromRawValue(tab), .windowVisible = true, .windowFocused = true,
            .applicationHidden = false, .applicationActive = true};
}

const std::vector<std::string> liveSoundsOff{"liveSounds off", "clearLiveSounds", "shadow", "frames", "judges off",
                                             "native wasNeeded=1 retry=0"};
const std::vector<std::string> liveSoundsOn{"liveSounds on", "shadow", "frames", "judges on", "native wasNeeded=0 retry=0"};

std::vector<std::string> joined(std::vector<std::string> first, const std::vector<std::string>& then) {
    first.insert(first.end(), then.begin(), then.end());
    return first;
}

TEST(LiveWorkSwitch, FollowsTheWindowTheApplicationAndTheTab) {
    struct Case {
        const char* what;
        LiveWorkSwitch::WindowState before;  // applied first, its calls forgotten
        bool harvestMeter;
        LiveWorkSwitch::WindowState now;
        std::vector<std::string> calls;
    };
    auto hidden = focusedOn("Live sounds");
    hidden.applicationHidden = true;
    auto inactive = focusedOn("Live sounds");
    inactive.windowFocused = true;
    inactive.applicationActive = false;
    auto inactiveCluck = focusedOn("Cluck");
    inactiveCluck.applicationActive = false;
    auto covered = focusedOn("Live sounds");
    covered.windowVisible = false;
    covered.windowFocused = false;
    const std::vector<Case> cases{
        {"live sounds to pop, focused", focusedOn("Live sounds"), false, focusedOn("Pop"),
         joined(liveSoundsOff, {"hissView off", "tuning pop active"})},
        {"application hidden on live sounds", focusedOn("Live sounds"), false, hidden,
         joined(liveSoundsOff, {"hissView off", "tuning none inactive"})},
        {"application unhidden again", hidden, false, focusedOn("Live sounds"),
         joined(liveSoundsOn, {"hissView off", "tuning none active"})},
        {"another application in front: monitor runs, sound plotted but not paused", focusedOn("Live sounds"), false,
         inactive, {"hissView off", "tuning none inactive"}},
        {"inactive application on a sound tab", focusedOn("Cluck"), false, inactiveCluck,
         {"hissView off", "tuning cluck inactive"}},
        {"window covered or minimised", focusedOn("Live sounds"), false, covered,
         joined(liveSoundsOff, {"hissView off", "tuning none inactive"})},
        {"leaving speech with the harvest meter shown", focusedOn("Speech"), true, focusedOn("Verdicts"),
         {"speechPage off", "frames", "native wasNeeded=1 retry=0", "hissView off", "tuning none active"}},
        {"leaving speech without the harvest meter", focusedOn("Speech"), false, focusedOn("Settings"),
         {"speechPage off", "pauseSpeechPower", "frames", "native wasNeeded=1 retry=0", "hissView off",
          "tuning none active"}},
        {"selecting the Korvath hiss page", focusedOn("Pop"), false, focusedOn("Hiss"),
         {"hissView on", "tuning none active"}},
        {"selecting speech", focusedOn("Pop"), false, focusedOn("Speech"),
         {"speechPage on", "frames", "native wasNeeded=0 retry=0", "hissView off", "tuning speech active"}},
        {"selecting the model's hiss label", focusedOn("Pop"), false, focusedOn("Roviro Hiss"),
         {"hissView off", "tuning hiss active"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingWork work;
        work.harvestMeter = c.harvestMeter;
        LiveWorkSwitch::update(work, c.before);
        work.calls.clear();
        LiveWorkSwitch::update(work, c.now);
        EXPECT_EQ(work.calls, c.calls);
    }
}

TEST(LiveWorkSwitch, ARerunMakesOnlyTheHissAndTuningCalls) {
    for (const char* tab : {"Live sounds", "Speech", "Pop", "Hiss"}) {
        SCOPED_TRACE(tab);
        RecordingWork work;
        LiveWorkSwitch::update(work, focusedOn(tab));
        work.calls.clear();
        LiveWorkSwitch::update(work, focusedOn(tab));
        ASSERT_EQ(work.calls.size(), 2u);
        EXPECT_EQ(work.calls[0].rfind("hissView", 0), 0u);
        EXPECT_EQ(work.calls[1].rfind("tuning", 0), 0u);
    }
}

TEST(LiveWorkSwitch, ClosingTheWindowTurnsEverythingOffAndReleasesThePausedSound) {
    struct Case {
        const char* tab;
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases{
        {"Live sounds", joined(liveSoundsOff, {"tuning none inactive"})},
        {"Speech", {"speechPage off", "pauseSpeechPower", "frames", "native wasNeeded=1 retry=0", "tuning none inactive"}},
        {"Hiss", {"hideHissPage", "tuning none inactive"}},
        {"Pop", {"tuning none inactive"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tab);
        RecordingWork work;
        LiveWorkSwitch::update(work, focusedOn(c.tab));
        work.calls.clear();
        LiveWorkSwitch::hide(work);
        EXPECT_EQ(work.calls, c.calls);
        EXPECT_FALSE(work.liveSounds || work.speechPage || work.hissPage);
    }
}

TEST(LiveWorkSwitch, TheHarvestMeterSwitchesOnlyOnAChangeAndPausesUnlessTheSpeechPageShows) {
    struct Case {
        const char* what;
        bool speechPage;
        bool harvestMeter;  // before
        bool shown;         // now
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases{
        {"appearing", false, false, true, {"harvestMeter on", "frames", "native wasNeeded=0 retry=0"}},
        {"appearing again", false, true, true, {}},
        {"leaving", false, true, false, {"harvestMeter off", "pauseSpeechPower", "frames", "native wasNeeded=1 retry=0"}},
        {"leaving with the speech page shown", true, true, false, {"harvestMeter off", "frames", "native wasNeeded=1 retry=0"}},
        {"leaving again", false, false, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingWork work;
        work.speechPage = c.speechPage;
        work.harvestMeter = c.harvestMeter;
        LiveWorkSwitch::showHarvestMeter(work, c.shown);
        EXPECT_EQ(work.calls, c.calls);
        EXPECT_EQ(work.harvestMeter, c.shown);
    }
}

}  // namespace
}  // namespace live_work_switch_tests
}  // namespace burlix
