#pragma once
// MissedCall: the settings of missed calls, read fresh from the user defaults on any thread, the
// serial queue on which each committed missed call is rescored and explained, and the search for
// the horse calls saved around a press.
#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace burlix {
class Clock;
class SerialQueue;
class UserDefaults;
}  // namespace burlix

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

}  // namespace burlix::MissedCall
