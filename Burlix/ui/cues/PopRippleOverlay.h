#pragma once
// PopRippleOverlay: the one place that puts a cue at the pointer. It shows the ripple of a pop
// that clicks (kept wholly on the screen under the pointer) and the cursor cue chosen for a sound
// (centred on the pointer even where the screen's edge cuts it), each in a moving-cue window that
// takes neither focus nor clicks and goes `animationEnd` + 0.25 s after it appeared. A newer cue
// replaces the one shown at once; a removal due for a replaced cue does nothing.
//
// Main thread only; the removals run on the main actor.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <QPoint>
#include <QRect>

#include "Burlix/actions/CursorCueStyle.h"
#include "Burlix/controller/PopVisualizationSettings.h"
#include "Burlix/ui/cues/CueCanvas.h"
#include "BurlixCore/recognizer/PopEventSource.h"

namespace burlix {

class PopRippleOverlay {
public:
    PopRippleOverlay();
    ~PopRippleOverlay();
    PopRippleOverlay(const PopRippleOverlay&) = delete;
    PopRippleOverlay& operator=(const PopRippleOverlay&) = delete;

    // A cursor cue centred on `at` (Qt's global coordinates), even where the screen's edge cuts
    // it: `off` shows nothing and leaves the cue shown alone; `originalPop` is the standard green
    // ripple; the other styles are drawn as the catalogue of cursor cues gives them.
    void show(CursorCueStyle style, QPoint at);
    // The ripple of a pop at `at`, sized by the settings and the pop's loudness and kept on the
    // screen that holds the point.
    void showRipple(PopEventSource source, const PopVisualizationSettings& settings,
                    const PopVisualizationDynamics& dynamics, QPoint at);

    // The screens' full frames in Qt's global coordinates, in the system's order. By default
    // the application's screens, the primary first.
    std::function<std::vector<QRect>()> screens;
    // Whether cues leave motion out, asked once per cue. By default the desktop's wish
    // ("Gtk/EnableAnimations" 0 in its XSETTINGS).
    std::function<bool()> reduceMotion;

    // The cue's window now shown, if any, and the count of presentations.
    CueCanvas* panel() const { return panel_.get(); }
    std::int64_t generation() const { return generation_; }

private:
    void present(std::unique_ptr<CueCanvas> canvas, QPoint at, bool keepOnScreen);

    std::unique_ptr<CueCanvas> panel_;
    std::int64_t generation_ = 0;
    std::shared_ptr<PopRippleOverlay*> self_ = std::make_shared<PopRippleOverlay*>(this);
};

}  // namespace burlix
