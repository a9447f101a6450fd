#pragma once
// What the running program cannot have yet, each a named placeholder that the session's assembly
// hands in where the real part will go (and that the README lists under "What it does not do
// yet"). Each does nothing that anyone could see, on purpose; the work that builds the real part
// replaces its placeholder here and in the assembly. Main actor.
#include <optional>
#include <string>

#include "Burlix/controller/ControllerPorts.h"
#include "Burlix/controller/DetectionPorts.h"
#include "Burlix/controller/HeldSoundCueStyle.h"
#include "Platform/Clock.h"

namespace burlix::Pending {

// The cursor cue, the pop ripple, the call timer, the held-sound cue beside the pointer and the
// speech light where the program has no screen, and (with a screen) what no view draws yet.
class CueViews final : public DetectionCues {
public:
    void showCursorVisual(CursorCueStyle style) override;
    void showPopRipple(PopEventSource source, const PopVisualizationSettings& settings,
                       const PopVisualizationDynamics& dynamics) override;
    void showCallTimer(const std::string& main, const std::string& detail, bool success,
                       TimerPlacement placement) override;
    void showSpeechLight(bool shown) override;
    void updateSpeechLight(const RoviroLiveFrame& frame, double at, double hold) override;
    void showNotice(const std::string& title, const std::string& detail, bool success,
                    std::optional<ScreenPoint> at) override;
};

// The hiss light where the program has no screen (no display): there is nothing to light.
class HeadlessHissLight final : public HissLightSwitch {
public:
    void setEnabled(bool enabled) override;
    void hide() override;
    void update(float level) override;
};

// The held-sound cue where the program has no screen: there is nowhere to draw it.
void headlessHeldVisual(const std::optional<RoviroSound>& sound, HeldSoundCueStyle style);

}  // namespace burlix::Pending
