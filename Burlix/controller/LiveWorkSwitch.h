#pragma once
// LiveWorkSwitch: which of the controller's live work runs, decided from the main window's
// visibility and focus, the application's state and the selected tab. Some work exists only for
// someone looking at it (the live monitor's frames and every-window judging, the shadow model's
// live rows, the speech page's meter, the Korvath hiss telemetry), and the sound whose page is in
// front of the focused window is held from acting while it is tuned.
//
// `update` is the full step, run on every change of what the window knows; `hide` turns
// everything off without looking at the window (the window closed, the application hidden).
// Both compare the controller's flags first and call it only on a change, except for the hiss
// page and the tuned sound, which are told on every run (the controller ignores repeats).
// `showHarvestMeter` is the Clips page's own switch of the same meter.
//
// Main actor.
#include <optional>

#include "Burlix/controller/BurlixTab.h"
#include "BurlixCore/sound/RoviroSound.h"

namespace burlix {

// The controller's side of the switch (BurlixController implements it).
class LiveWork {
public:
    virtual ~LiveWork() = default;

    virtual bool liveSoundsShown() const = 0;
    virtual void setLiveSoundsShown(bool shown) = 0;
    virtual bool speechPageShown() const = 0;
    virtual void setSpeechPageShown(bool shown) = 0;
    virtual bool harvestMeterShown() const = 0;
    virtual void setHarvestMeterShown(bool shown) = 0;
    // Whether the native recogniser must run now.
    virtual bool needsNativeRoviroModel() const = 0;
    virtual void clearLiveSounds() = 0;
    virtual void pauseSpeechPower() = 0;
    // The Korvath hiss telemetry's own flag, and setting it to false directly.
    virtual bool hissPageShown() const = 0;
    virtual void hideHissPage() = 0;

    virtual void updateShadowLiveMonitoring() = 0;
    virtual void updateLiveFramesWanted() = 0;
    // Hands the flag to the live native recogniser's worker, on its own queue.
    virtual void setJudgesEveryWindow(bool judges) = 0;
    virtual void updateNativeRoviroModel(bool wasNeeded, bool retryIfUnavailable) = 0;
    virtual void setHissViewVisible(bool visible) = 0;
    virtual void setRoviroSoundTuning(const std::optional<RoviroSound>& sound, bool applicationIsActive) = 0;
};

namespace LiveWorkSwitch {

// What the main window knows at one moment. X11 has no hidden application, so the window passes
// `applicationHidden` false there.
struct WindowState {
    BurlixTab selectedTab;
    bool windowVisible = true;
    bool windowFocused = false;
    bool applicationHidden = false;
    bool applicationActive = false;
};

void update(LiveWork& work, const WindowState& window);
void hide(LiveWork& work);

// The Clips page's harvest meter came on screen (`shown`) or left it. Only a change of the
// controller's flag does anything; leaving pauses the meter unless the speech page still shows it.
void showHarvestMeter(LiveWork& work, bool shown);

}  // namespace LiveWorkSwitch
}  // namespace burlix
