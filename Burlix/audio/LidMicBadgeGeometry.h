#pragma once
// LidMicBadgeGeometry: where the microphone warning badge sits and when it grows into a button,
// in screen points with y growing upward from the bottom-left corner. The badge's window flips y
// only where it is placed.
//
// Pure; any thread.
#include "Platform/InputEvents.h"

namespace burlix::LidMicBadgeGeometry {

struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool contains(const ScreenPoint& point) const;
    bool operator==(const Rect&) const = default;
};

// The badge's side (points) and the badge's distance from the visible frame's left edge: a
// margin, the speech light's square and a gap; the playback mute badge, when shown, takes its
// square and a gap more.
inline constexpr double height = 16;
inline constexpr double leftInset = 26;
inline constexpr double bottomInset = 6;
inline constexpr double muteBadgeShift = 20;
// How far from the grown button the pointer still counts as near.
inline constexpr double nearMargin = 50;

// The small badge: label width + 8 wide, 16 high, in the visible frame's bottom-left corner.
Rect badgeRect(const Rect& visibleFrame, double labelWidth, bool muteBadgeShown);
// The button the badge grows into: 12.5 % wider on each side and half its height taller above
// and below, with each origin coordinate raised to the screen's full frame origin when below it.
Rect grownRect(const Rect& badge, const Rect& screenFrame);
// Whether the pointer is within `nearMargin` of the grown button.
bool isNear(const Rect& grown, const ScreenPoint& pointer);

}  // namespace burlix::LidMicBadgeGeometry
