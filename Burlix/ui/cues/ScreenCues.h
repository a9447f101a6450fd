#pragma once
// ScreenCues: what detection handling shows on the screen. A pop that clicks plays its ripple
// and a sound's cursor cue (the one the controller chose, pending, blocked by speech or
// dismissed included) appears, both at the pointer; a call sequence's time shows in the shared
// call-time pill above the pointer or beside the catch-up card; the speech light sits in the
// bottom-left corner while it is switched on. (The held cue has its own road, the controller's
// held-visual display.)
//
// Main thread only.
#include <functional>

#include <QPoint>

#include "Burlix/controller/DetectionPorts.h"
#include "Burlix/ui/cues/PopRippleOverlay.h"
#include "Burlix/ui/cues/SpeechLight.h"

namespace burlix {

class ScreenCues final : public DetectionCues {
public:
    ScreenCues();

    void showCursorVisual(CursorCueStyle style) override;
    void showPopRipple(PopEventSource source, const PopVisualizationSettings& settings,
                       const PopVisualizationDynamics& dynamics) override;
    void showCallTimer(const std::string& main, const std::string& detail, bool success,
                       TimerPlacement placement) override;
    void showSpeechLight(bool shown) override;
    void updateSpeechLight(const RoviroLiveFrame& frame, double at, double hold) override;
    void showNotice(const std::string& title, const std::string& detail, bool success,
                    std::optional<ScreenPoint> at) override;

    PopRippleOverlay& rippleOverlay() { return ripples_; }
    // The pointer in Qt's global coordinates. By default the cursor.
    std::function<QPoint()> pointer;

    // The speech light (the call-time pill is `CallTimerHUD::shared()`).
    SpeechLight& speechLight() { return speechLight_; }

private:
    PopRippleOverlay ripples_;
    SpeechLight speechLight_;
};

}  // namespace burlix
