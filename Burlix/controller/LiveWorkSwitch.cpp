#include "Burlix/controller/LiveWorkSwitch.h"

namespace burlix::LiveWorkSwitch {

namespace {

void switchLiveSounds(LiveWork& work, bool shown) {
    const bool wasNeeded = work.needsNativeRoviroModel();
    work.setLiveSoundsShown(shown);
    if (!shown) work.clearLiveSounds();
    work.updateShadowLiveMonitoring();
    work.updateLiveFramesWanted();
    work.setJudgesEveryWindow(shown);
    work.updateNativeRoviroModel(wasNeeded, false);
}

void switchSpeechPage(LiveWork& work, bool shown) {
    const bool wasNeeded = work.needsNativeRoviroModel();
    work.setSpeechPageShown(shown);
    // The harvest meter shows the same meter: while it is on screen the meter keeps running.
    if (!shown && !work.harvestMeterShown()) work.pauseSpeechPower();
    work.updateLiveFramesWanted();
    work.updateNativeRoviroModel(wasNeeded, false);
}

}  // namespace

void update(LiveWork& work, const WindowState& window) {
    const bool windowShown = window.windowVisible && !window.applicationHidden;
    const std::string& tab = window.selectedTab.rawValue();

    const bool liveSounds = windowShown && tab == "Live sounds";
    if (liveSounds != work.liveSoundsShown()) switchLiveSounds(work, liveSounds);

    const bool speechPage = windowShown && tab == "Speech";
    if (speechPage != work.speechPageShown()) switchSpeechPage(work, speechPage);

    const bool activeForTuning = window.windowFocused && window.applicationActive && !window.applicationHidden;
    work.setHissViewVisible(windowShown && tab == "Hiss");
    work.setRoviroSoundTuning(windowShown ? window.selectedTab.sound() : std::nullopt, activeForTuning);
}

void hide(LiveWork& work) {
    if (work.liveSoundsShown()) switchLiveSounds(work, false);
    if (work.speechPageShown()) switchSpeechPage(work, false);
    if (work.hissPageShown()) work.hideHissPage();
    work.setRoviroSoundTuning(std::nullopt, false);
}

void showHarvestMeter(LiveWork& work, bool shown) {
    if (shown == work.harvestMeterShown()) return;
    const bool wasNeeded = work.needsNativeRoviroModel();
    work.setHarvestMeterShown(shown);
    // The speech page shows the same meter: while it is on screen the meter keeps running.
    if (!shown && !work.speechPageShown()) work.pauseSpeechPower();
    work.updateLiveFramesWanted();
    work.updateNativeRoviroModel(wasNeeded, false);
}

}  // namespace burlix::LiveWorkSwitch
