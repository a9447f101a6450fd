#pragma once
// CallTimerHUD: the small dark pill that says for a moment how long a call sequence took (or
// confirms a missed-call command), above the pointer or beside the catch-up card. One shared
// instance; each `show` replaces the pill shown before at once. A pill stays 1.4 s, then fades
// out over 0.25 s; a fade or removal due for a replaced pill, or after the display is gone, does
// nothing. The pill takes neither focus nor clicks.
//
// Main thread only; the fade and the removal run on the main actor.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QPoint>
#include <QRect>

#include "Burlix/ui/OverlayPanel.h"
#include "Burlix/views/CallTimerLayout.h"

namespace burlix {

class CallTimerHUD {
public:
    using Placement = CallTimerLayout::Placement;

    CallTimerHUD();
    ~CallTimerHUD();
    CallTimerHUD(const CallTimerHUD&) = delete;
    CallTimerHUD& operator=(const CallTimerHUD&) = delete;

    // Lives as long as the process.
    static CallTimerHUD& shared();

    // The anchor of a placement, in points with y up from the primary screen's bottom: above
    // the pointer, or beside the card (none while no card frame is known).
    std::optional<CuePoint> anchor(Placement placement) const;
    // A point of the global screen coordinates (y down from the top, as X counts) in the
    // pill's points (y up from the primary screen's bottom).
    CuePoint fromScreen(double x, double y) const { return {x, flipBase() - y}; }
    // Shows `text` (in the success or failure colour) and two spaces and `detail` in a pill
    // whose bottom centre stands 34 points above `at`, or above the card anchor when no point is
    // given. Without a point and without a card nothing is shown.
    void show(const std::string& text, const std::string& detail, bool success,
              std::optional<CuePoint> at = std::nullopt);

    // The pointer in Qt's global coordinates. By default the cursor.
    std::function<QPoint()> pointer;
    // Where the catch-up card stands (y up), once the catch-up stack's window can say; until it
    // is supplied there is no card to stand beside.
    std::function<std::optional<CallTimerLayout::CardSpot>()> cardSpot;
    // The primary screen's frame in Qt's global coordinates, from whose bottom y up counts. By
    // default the application's primary screen; none: y is flipped about 0.
    std::function<std::optional<QRect>()> primaryScreen;

    // The pill's window (hidden but kept after its fade) and the count of shows.
    OverlayPanel* panel() const { return panel_.get(); }
    std::int64_t generation() const { return generation_; }
    // Whether the pill now fades out.
    bool isFading() const { return fading_; }

private:
    double flipBase() const;

    std::unique_ptr<OverlayPanel> panel_;
    std::int64_t generation_ = 0;
    bool fading_ = false;
    std::shared_ptr<CallTimerHUD*> self_ = std::make_shared<CallTimerHUD*>(this);
};

}  // namespace burlix
