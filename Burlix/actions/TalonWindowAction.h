#pragma once
// Window switching through Talon: the helper executable `quillet` evaluates one line of Python in
// Talon's REPL. The line makes Talon itself check the sound's deadline on its monotonic clock
// (the system uptime) before acting, and print a marker saying whether it acted; the marker is
// read back from the helper's standard output.
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "BurlixCore/support/RawValue.h"

namespace burlix {

enum class TalonWindowAction { toggleRecentWindows, cycleAppWindows };

// Raw values are the case names.
enum class TalonWindowActionResult { completed, expired, unavailable };

std::string_view rawValue(TalonWindowActionResult result);
template <>
std::span<const TalonWindowActionResult> allCases<TalonWindowActionResult>();
template <>
std::optional<TalonWindowActionResult> fromRawValue<TalonWindowActionResult>(std::string_view text);

namespace TalonWindowActions {

using Completion = std::function<void(TalonWindowActionResult)>;

// The helper has this long (seconds) to exit; a helper still running is then asked to terminate
// and killed after `killGraceSeconds`.
inline constexpr double helperTimeLimitSeconds = 2.0;
inline constexpr double killGraceSeconds = 0.5;
// Bytes of the helper's output kept; the markers are short.
inline constexpr std::size_t maxOutputBytes = 64 * 1024;

// The Talon call made for the action.
std::string_view talonCall(TalonWindowAction action);
// The one-line script: the call and the completed marker when Talon's clock has not passed
// `deadline` (written "%.6f" with a full stop whatever the locale), else the expired marker.
std::string command(TalonWindowAction action, double deadline);

// Refuses (false; `completion` never called) unless `deadline` is finite and within [now,
// now + 1.1 s] on the uptime clock and `executable` exists and may be run. Otherwise runs the
// helper on a thread of its own and returns true; `completion` is called exactly once there.
// `stillValid` (any thread; may be empty) is asked before the helper starts: false ends as
// `expired` without starting it.
bool perform(TalonWindowAction action, double deadline, const std::filesystem::path& executable,
             std::function<bool()> stillValid, Completion completion);

// The blocking run on the calling thread, for `perform`'s thread: checks the deadline and
// `stillValid`, runs the helper and reads its marker.
TalonWindowActionResult run(TalonWindowAction action, double deadline, const std::filesystem::path& executable,
                            const std::function<bool()>& stillValid);

// What the helper's output and exit status say: the completed marker counts only with status 0,
// the expired marker with any status. Lines are split at line feeds and trimmed of white space;
// output that is not UTF-8 counts as empty.
TalonWindowActionResult interpretOutput(std::string_view output, bool exitedZero);

// The helper under `home`: "bin/kx/compiled/quillet".
std::filesystem::path executable(const std::filesystem::path& home);

}  // namespace TalonWindowActions

}  // namespace burlix
