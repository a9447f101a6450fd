#pragma once
// MissedCall: the settings of missed calls, read fresh from the user defaults on any thread, the
// serial queue on which each committed missed call is rescored and explained, and the search for
// the horse calls saved around a press.
#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/InputEvents.h"

namespace burlix {
class Clock;
class SerialQueue;
class UserDefaults;
}  // namespace burlix

namespace burlix::MissedCallLocator {
struct Explained;
}

namespace burlix::MissedCall {

inline constexpr const char* lookbackSecondsKey = "missedCallSeconds";
inline constexpr const char* hotKeyEnabledKey = "missedCallHotKey";
inline constexpr const char* opensFolderKey = "missedCallOpensFolder";

// Seconds of audio a missed call keeps before its key press: the stored number clamped to
// 1 ... 8; 6 when none is stored, when it is not a number (a text is not) or not finite.
double lookbackSeconds();
// Whether Super+E records a missed call; true unless a Boolean false is stored.
bool isHotKeyEnabled();
// Whether the file manager shows the heard calls or the folder after a missed call; true unless
// a Boolean false is stored.
bool opensFolder();
// The lookbacks the settings page offers; any stored value in 1 ... 8 is still honoured.
inline constexpr std::array<double, 5> secondsChoices{4, 5, 6, 7, 8};

// Whether Super+E is grabbed now; set once at start-up by the hot key's owner. Unset: it is not.
inline std::function<bool()> hotKeyRegistered;

// The one serial queue (".missed-call") on which missed calls are explained one at a time, in
// commit order. Created on first use, never torn down.
SerialQueue& locatorQueue();

// What `heardHorseCalls` looks at; tests replace the listing and the clock.
struct HorseCallServices {
    using Date = std::chrono::system_clock::time_point;
    // The horse-call clips detected from `from` to `to`, in detection order.
    std::function<std::vector<std::filesystem::path>(Date from, Date to)> listing;
    const Clock* clock = nullptr;
    // Blocks the calling thread for the seconds given.
    std::function<void(double)> sleep;
    static HorseCallServices standard();
};

// The horse-call clips saved from `from` to `to` (held-back folders left out) that exist, after
// waiting up to `settleSeconds`, polling every 0.5 s, for each to be settled: its sidecar holds a
// "sequence" whose "outcome" is not "lone", or is "lone" and the clip lies in "Horse Singles".
// Settle 0 lists once. Blocks: never call it on the main thread.
std::vector<std::filesystem::path> heardHorseCalls(HorseCallServices::Date from, HorseCallServices::Date to,
                                                   double settleSeconds,
                                                   const HorseCallServices& services = HorseCallServices::standard());

// --- what a capture tells the user (Qt-free; the controller shows and logs them) --------------

// One short notice at the pointer.
struct Notice {
    std::string title;
    std::string detail;
    bool success = true;
    bool operator==(const Notice&) const = default;
};

// The line logged when a press saved nothing: no audio yet, the recorder recording, or a token
// that is unknown or expired.
inline constexpr const char* notSavedLine = "[Burlix] Missed call not saved (no audio, or the recorder is recording)";

// "Missed" / "saving last 6 s": shown at the press, before any audio work.
Notice pressNotice(double seconds);
// "Not saved" / "no audio".
Notice notSavedNotice();
// "Missed" / "last 6 s": a commit that was not announced at the press.
Notice savedNotice(double seconds);
// "Not saved yet" / "waits for room": a save held for a passing cause, by the cause's name
// ("waits for the disk" for a failing one, "waits for the clips folder" for the folder's causes).
Notice heldNotice(std::string_view reason);
// Once explained: "Heard" / "<sound> · <place>" for the first candidate heard outside the held-back
// folders, else "Saved" / "not rescored", "<n> candidates" or "no candidates".
Notice explainedNotice(const std::optional<MissedCallLocator::Explained>& explained);

// "[Burlix] Missed call saved: <folder> (2 candidates: cluck @ 4.12 s 0.973; loud @ 6.00 s)".
std::string savedLine(const std::filesystem::path& folder, const std::optional<MissedCallLocator::Explained>& explained);
// What a save held for a passing cause waits for, by the cause's name (CaptureSaveHolds):
// "the disk is full; the save waits for room, then writes the clip and its candidates".
std::string heldWait(std::string_view reason);
// "[Burlix] Missed call held (disk-full): <folder>; the disk is full; the save waits for room, …";
// the folder is "(no folder yet)" when none was chosen.
std::string heldLine(const std::filesystem::path& folder, std::string_view reason);
// "[Burlix] Missed call timing: save 0.12 s, rescore 0.40 s, settle 0.00 s; revealing 1 already heard".
std::string timingLine(double save, double rescore, double settle, std::size_t revealed);

// What the file manager shows: the horse calls of the window, then the clips (other than horse
// calls) where heard candidates were filed outside the held-back folders and that `exists`,
// each once at its first place.
std::vector<std::filesystem::path> revealList(const std::vector<std::filesystem::path>& horseCalls,
                                              const std::optional<MissedCallLocator::Explained>& explained,
                                              const std::filesystem::path& day,
                                              const std::function<bool(const std::filesystem::path&)>& exists);

// Where a notice is anchored: 26 points above the pointer (y pointing up).
struct Point {
    double x = 0;
    double y = 0;
    bool operator==(const Point&) const = default;
};
Point noticeAnchor(Point pointer);
// The same on the screen as X counts it (y down from the top).
ScreenPoint noticeAnchorOnScreen(ScreenPoint pointer);

}  // namespace burlix::MissedCall
