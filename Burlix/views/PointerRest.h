#pragma once
// PointerRest: when "Test Hiss Scroll", chosen from the tray's menu, may scroll. The scroll goes
// to whatever lies under the pointer, and when the item is chosen the pointer is on the tray's
// menu, over the panel: scrolling at once would scroll the panel. So the test waits for the user
// to place the pointer: it runs once the pointer has left the place where the menu was chosen
// and the tray icon, and rested (moved no more than `stillDistance`) for `restSeconds`. Without
// a rest within `giveUpSeconds` it is given up.
//
// Plain arithmetic over the positions and times it is shown; any thread, one at a time.
#include <optional>

#include "Burlix/views/CueScene.h"

namespace burlix {

class PointerRest {
public:
    using Point = CuePoint;  // screen pixels, in any one orientation
    using Area = CueRect;    // its least corner in that orientation
    enum class Verdict { waiting, rested, gaveUp };

    static constexpr double restSeconds = 0.6;
    static constexpr double stillDistance = 4;   // pixels
    static constexpr double leaveDistance = 40;  // pixels from where the item was chosen
    static constexpr double giveUpSeconds = 20;

    // `chosenAt`: the pointer when the item was chosen; `trayIcon`: the icon's area (may be empty).
    PointerRest(Point chosenAt, Area trayIcon, double startSeconds);

    // The pointer at `nowSeconds` (times not decreasing): whether the test may run now. Once
    // `rested` or `gaveUp`, it stays so.
    Verdict observe(Point pointer, double nowSeconds);

private:
    Point chosenAt_;
    Area trayIcon_;
    double startSeconds_;
    bool left_ = false;
    std::optional<Point> anchor_;
    double anchorSeconds_ = 0;
    std::optional<Verdict> ended_;
};

}  // namespace burlix
