#pragma once
// SpeechLight: the 16-point square near the bottom-left corner of the primary screen that tells
// whether speech holds the other sounds back: clear with a grey border without audio, dark grey
// when quiet, amber when speech is heard but does not block, red while it blocks, dark grey with
// a red border while a block runs on. It floats on every desktop, takes no clicks and never
// takes focus.
//
// Main thread only; the 0.1 s redraw runs on the main actor. Hidden (no window) → `show` →
// shown (window and redraw timer) → `hide` → hidden; frames reach it only while shown. Without a
// screen `show` leaves it hidden. The frame times outlive a hide, so showing it again paints the
// state they give at once.
#include <functional>
#include <memory>
#include <optional>

#include <QRect>

#include "Burlix/ui/OverlayPanel.h"
#include "Burlix/views/SpeechLightState.h"
#include "Platform/Dispatch.h"

namespace burlix {

class SpeechLight {
public:
    using State = SpeechLightState::State;

    SpeechLight();
    ~SpeechLight();
    SpeechLight(const SpeechLight&) = delete;
    SpeechLight& operator=(const SpeechLight&) = delete;

    // Does nothing while shown.
    void show();
    // Harmless while hidden.
    void hide();
    // One live frame taken at `at` (uptime seconds) with the current hold after speech ends;
    // ignored while hidden.
    void update(const RoviroLiveFrame& frame, double at, double hold);

    // The primary screen's visible area in Qt's global coordinates (none: no screen), and the
    // uptime clock. By default the application's primary screen and the system's uptime.
    std::function<std::optional<QRect>()> visibleFrame;
    std::function<double()> uptime;

    // The light's window while shown, and the state painted last (none until the next redraw).
    OverlayPanel* window() const { return panel_.get(); }
    std::optional<State> shownState() const { return shown_; }
    const SpeechLightState& state() const { return state_; }

    // Where the square goes on a screen whose visible area is `visibleFrame` (Qt's coordinates).
    static QRect frame(const QRect& visibleFrame);

private:
    void redraw();

    SpeechLightState state_;
    std::unique_ptr<OverlayPanel> panel_;
    std::unique_ptr<Timer> timer_;
    std::optional<State> shown_;
};

}  // namespace burlix
