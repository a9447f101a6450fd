#pragma once
// The keyboard's modifier map, read so that a connection that breaks during the read cannot take
// the process with it.
#include <array>
#include <cstdint>
#include <optional>

struct _XDisplay;

namespace burlix {

// Each key code's modifier mask (bit N: modifier N, Shift = bit 0 … Mod5 = bit 7); 0 for a key
// that is no modifier. Read through XKB, whose replies are checked: Xlib's core request
// (XGetModifierMapping) reads its reply even when none came, so a display that breaks under it
// hands it a stale length, and xcb then ends the process ("Too much data requested from _XRead").
// None when the display has no XKB or the read failed (the display broke).
std::optional<std::array<std::uint8_t, 256>> readModifierMap(_XDisplay* display);

}  // namespace burlix
