#pragma once
// PopClickEmitter: turns an admitted pop into one synthetic left click at the pointer. It is the
// pop bridge's click emitter and runs under the bridge's click lock, so clicks never interleave.
// A pop that follows the previous click closely enough in time and place is a double click: it
// is posted as one when the user setting "popDoubleClicks" is on, and always logged by
// `PopDoubleClick` (a console line and one JSON line in "pop-double-clicks.ndjson"), so that the
// user can see how often pops would make double clicks before switching the setting on.
#include <filesystem>
#include <optional>

#include "Platform/Clock.h"
#include "Platform/InputEvents.h"
#include "Platform/UserDefaults.h"

namespace burlix {

namespace PopClickEmitter {

// The button is held this long between press and release (seconds).
inline constexpr double buttonHoldSeconds = 0.012;
// A second click farther than this from the first is never a double click (points).
inline constexpr double doubleClickDistance = 4.0;

// With the shared input layer, the standard user defaults and the system clock.
bool emitLeftClick();
// True when both the press and the release were posted. Without synthetic input (no display, no
// XTest) or without a pointer position nothing is posted, the previous click is kept, and the
// result is false. The first failure after a click (or of the run) is said once
// ("[Burlix] pop-click-failed reason=no-synthetic-input", "no-pointer" or "not-posted").
// Sleeps `buttonHoldSeconds` on the calling thread between press and release.
bool emitLeftClick(InputEvents& input, const UserDefaults& defaults, const Clock& clock);

}  // namespace PopClickEmitter

namespace PopDoubleClick {

inline constexpr std::string_view settingKey = "popDoubleClicks";

// The previous click, shared by every bridge of the process and never reset.
struct LastClick {
    double at = 0;          // uptime, seconds
    ScreenPoint location;
    int state = 1;          // 1: a single click; 2: the second click of a double click
};
std::optional<LastClick> last();

// Logs one double click: `gap` and `interval` in seconds, `posted` whether it was posted as one.
// Writes the console line at once, builds the record on the calling thread and appends it to the
// log file in the background.
void log(double gap, bool posted, double interval, const Clock& clock = Clock::system());

// Application Support + "Burlix/pop-double-clicks.ndjson".
std::filesystem::path logFile();

// Waits until every record handed over so far has been written (or has failed to be).
void waitForLogWrites();

}  // namespace PopDoubleClick

}  // namespace burlix
