#pragma once
// CatchUpPlacement: where the catch-up stack's card, panel and pill sit on screen, and what a drop
// means. Screen points with y growing upward from the bottom-left corner, over a visible frame the
// caller passes in (the first screen's, or `fallbackVisibleFrame` when there is none); the window
// flips y only where it is placed.
//
// Pure; any thread.
#include <cstddef>
#include <optional>

#include "Burlix/review/CatchUpCorner.h"
#include "Platform/InputEvents.h"

namespace burlix {

class UserDefaults;

namespace CatchUpPlacement {

struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    double minX() const { return x; }
    double minY() const { return y; }
    double maxX() const { return x + width; }
    double maxY() const { return y + height; }
    double midX() const { return x + width / 2; }
    double midY() const { return y + height / 2; }
    // Edges included, as a pointer resting on the card's border still rests on it.
    bool contains(const ScreenPoint& point) const {
        return point.x >= x && point.x <= maxX() && point.y >= y && point.y <= maxY();
    }
    bool operator==(const Rect&) const = default;
};

// Sizes in points.
inline constexpr double cardWidth = 300;
inline constexpr double cardHeight = 144;
inline constexpr double margin = 6;  // from the visible frame's edges
inline constexpr double pillWidth = 118;
inline constexpr double pillHeight = 30;
// The panel reaches this far left of the card and above it, room for the edges and the shadow.
inline constexpr double panelLead = 70;
inline constexpr double panelHeadroom = 54;
// A drop this close to a corner always snaps, whatever the stored snap distance.
inline constexpr double minimumSnapDistance = 24;
inline constexpr Rect fallbackVisibleFrame{0, 0, 1440, 900};

inline Rect visibleOrFallback(const std::optional<Rect>& visible) { return visible.value_or(fallbackVisibleFrame); }

// The card in a corner without nudge: 6 points from the corner's two edges, 300 × 144.
Rect homeCardFrame(CatchUpCorner corner, const Rect& visible);
// The home frame moved by `nudge`, then kept inside `visible` (the lower bound first, so a card
// larger than the screen keeps its far edge on screen).
Rect cardFrame(CatchUpCorner corner, ScreenPoint nudge, const Rect& visible);
// The same for the stored "catchUpCorner", "catchUpNudgeX" and "catchUpNudgeY".
Rect cardFrame(const UserDefaults& defaults, const Rect& visible);
ScreenPoint storedNudge(const UserDefaults& defaults);

// The card panel around a card frame: 70 points to its left, 54 above, 370 × 198.
Rect panelFrame(const Rect& card);
// The card inside a panel frame.
Rect cardInPanel(const Rect& panel);
// The pill in the corner of a card frame that `corner` names: 118 × 30.
Rect pillFrame(const Rect& card, CatchUpCorner corner);
// The card a pill stands for when the pill is dropped freely: its corner's edges kept.
Rect cardForPill(const Rect& pill, CatchUpCorner corner);

// How far a dropped card (or pill, when `collapsed`) lies from where it sits in `corner`: the
// distance between the origins, the nudge left out.
double distance(const Rect& dropped, bool collapsed, CatchUpCorner corner, const Rect& visible);

// What a drop decides.
struct Settled {
    CatchUpCorner nearest = CatchUpCorner::bottomRight;  // the first of the closest corners
    double nearestDistance = 0;
    bool snapped = false;
    CatchUpCorner corner = CatchUpCorner::bottomRight;  // to store
    ScreenPoint nudge;                                   // to store
};
// A drop closer than max(`snapDistance`, 24) to its nearest corner snaps there with no nudge;
// any other stays where dropped, anchored to the corner of the quadrant holding its centre.
Settled settle(const Rect& dropped, bool collapsed, double snapDistance, const Rect& visible);

// The edge layers shown behind the front card for `cards` cards: 0, 1, 2 (3–5 cards) or 3.
int visibleEdges(std::size_t cards);

}  // namespace CatchUpPlacement
}  // namespace burlix
