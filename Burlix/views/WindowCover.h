#pragma once
// WindowCover: whether another window hides the main window completely, from the display's
// stacking list. Only a normal window (layer 0) that is nearly opaque (opacity 0.9 or more, or
// none given) and contains the whole main window counts; partial overlaps never do, however
// large. Without a display the list is empty and nothing is ever covered.
//
// Pure; any thread.
#include <cstdint>
#include <span>

#include "Platform/InputEvents.h"

namespace burlix::WindowCover {

// The opacity below which a window over ours does not hide it.
inline constexpr double opaqueEnough = 0.9;

// `window` is the main window's id in `bottomToTop`; `isFrontmost` says it is the focused window
// of the active application (then it is in front and never covered). A window missing from the
// list, or without readable bounds, is not covered.
bool isCovered(std::uint64_t window, bool isFrontmost, std::span<const StackedWindow> bottomToTop);

}  // namespace burlix::WindowCover
