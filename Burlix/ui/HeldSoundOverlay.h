#pragma once
// HeldSoundOverlay: the small animated cue that follows the pointer while a held sound lasts (a
// breathing halo, flowing waves, orbiting dots or rising Zs, with the sound's name under it).
// The controller refreshes it more often than its lifetime while the sound lasts; it disappears
// a lifetime after the last refresh, at once when the sound's end is reported, or when another
// sound or style replaces it.
//
// Main thread only. The expiry and the 1/30 s pointer watch run on the main actor. The window is
// kept after hiding, so that the same sound and style show the same view again.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QPoint>

#include "Burlix/controller/HeldSoundCueStyle.h"
#include "Burlix/ui/OverlayPanel.h"
#include "BurlixCore/sound/RoviroSound.h"
#include "Platform/Dispatch.h"

class QWidget;

namespace burlix {

class HeldSoundOverlay {
public:
    // The cue's side in points, and how often it follows the pointer.
    static constexpr int side = 88;
    static constexpr double followInterval = 1.0 / 30;
    // The lifetime the controller's held-visual display gives each refresh (seconds).
    static constexpr double controllerLifetime = 0.2;

    HeldSoundOverlay();
    ~HeldSoundOverlay();
    HeldSoundOverlay(const HeldSoundOverlay&) = delete;
    HeldSoundOverlay& operator=(const HeldSoundOverlay&) = delete;

    // No sound hides the cue; the style off hides that sound's cue; otherwise the cue is shown
    // (or refreshed) centred on `at` (Qt's global coordinates), or on the pointer, following it,
    // when no point is given, and hidden `lifetime` seconds later unless refreshed meanwhile.
    void update(const std::optional<RoviroSound>& sound, HeldSoundCueStyle style, double lifetime,
                const std::optional<QPoint>& at = std::nullopt);
    // With a sound: only when the cue shows that sound. Stops following the pointer and takes
    // the window off the screen, keeping it.
    void hide(const std::optional<RoviroSound>& sound);

    // The pointer in Qt's global coordinates. By default the cursor.
    std::function<QPoint()> pointer;
    // Whether the cue's motion is left out, asked whenever a new cue is built. By default the
    // desktop's wish ("Gtk/EnableAnimations" 0 in its XSETTINGS).
    std::function<bool()> reduceMotion;
    // Seconds on the clock the cue's motion follows, handed to each new view. By default the
    // uptime clock.
    std::function<double()> uptime;

    // The cue's window (also while hidden) and whether it is on screen (or counts as shown while
    // its panel simulates showing).
    QWidget* window() const;
    bool isShown() const;
    std::int64_t generation() const { return generation_; }

    // The drawing of one style for a sound: 88 × 88 points, the sound's title along the bottom,
    // moving by `uptime` (the uptime clock when empty).
    static std::unique_ptr<OverlayPanel> makeView(const RoviroSound& sound, HeldSoundCueStyle style, bool reduceMotion,
                                                  std::function<double()> uptime = {});

private:
    void moveTo(const QPoint& point);

    std::unique_ptr<OverlayPanel> panel_;
    std::optional<RoviroSound> sound_;
    HeldSoundCueStyle style_ = HeldSoundCueStyle::off;
    std::int64_t generation_ = 0;
    std::unique_ptr<Timer> positionTimer_;
    std::shared_ptr<HeldSoundOverlay*> self_ = std::make_shared<HeldSoundOverlay*>(this);
};

}  // namespace burlix
