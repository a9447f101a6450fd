#pragma once
// SoundSequenceControlsModel: the arithmetic behind a sound's calls-to-trigger group and the
// partner-lookback group, without Qt: what the picker and the window show for stored values
// (which stay stored until the user changes them), what a change stores, the speech-veto help,
// and the lookback's power-mode conversion, separations, readout and helps.
//
// Stored values arrive by import and over the control socket: a NaN, infinite or huge number
// never reaches an integer conversion; a readout that cannot be shown is "—".
//
// Pure functions; any thread.
#include <optional>
#include <string>

#include "BurlixCore/recognizer/PartnerLookback.h"
#include "BurlixCore/sound/RoviroSound.h"
#include "BurlixCore/sound/RoviroSoundSettings.h"
#include "Platform/UserDefaults.h"

namespace burlix::SoundSequenceControlsModel {

// --- calls to trigger ---
inline constexpr const char* callsHelp =
    "Each call must end before another can count. Only a complete sequence performs the action or start cue.";
inline constexpr const char* roomRelativeDipKey = "roomRelativeDip";
inline constexpr const char* speechVetoKey = "horseDoubleSpeechVeto";
inline constexpr const char* roomRelativeDipHelp =
    "Calls end when the level falls 35% of the way back to the room's level (the quietest of the last 180 ms before "
    "the call), not 35% of the way to silence, and the next call must rise again first. For quiet mics with a gate "
    "offset. One setting for every counted sound that isn't Pop, Cluck or held.";

// The segment shown for a stored count: 1 to 3.
int shownCalls(std::int64_t requiredCalls);
// Whether the window row shows (a stored count of 2 or more, not limited).
bool showsSequence(std::int64_t requiredCalls);
// Whether the room-relative dip switch shows for `sound` (matched generically, not held).
bool showsRoomRelativeDip(const RoviroSound& sound);
// The window in milliseconds for stored seconds: 800 when not finite, 200 below 0.2 s, at most 2000.
double windowMilliseconds(float seconds);
RoviroSoundSettings withWindow(RoviroSoundSettings settings, double milliseconds);
RoviroSoundSettings withCalls(RoviroSoundSettings settings, int calls);
// "horseCallsToTrigger" / "soundCallsToTrigger", "horseCallSequenceWindow" / "soundSequenceWindow".
std::string callsIdentifier(const RoviroSound& sound);
std::string windowIdentifier(const RoviroSound& sound);
// "The second call waits 100 ms; …" with the veto's after-window from `defaults`.
std::string speechVetoHelp(const UserDefaults& defaults);

// --- partner lookback ---
using Lookback = PartnerLookbackSettings;
// The minimum partner power as the mode shows it.
double powerValue(const Lookback& settings);
Lookback withPowerValue(Lookback settings, double value);
// The settings after picking `mode` with the horse call's power gate `gate`; none when the mode
// is already chosen (nothing is written).
std::optional<Lookback> withPowerMode(const Lookback& settings, Lookback::PowerMode mode, float gate);
// The separations: the from-value at most the current maximum, the to-value at least the minimum.
Lookback withMinSeparation(Lookback settings, double milliseconds);
Lookback withMaxSeparation(Lookback settings, double milliseconds);
// "= 25" (fraction × gate, halves away from zero) or "= —".
std::string readout(const Lookback& settings, float gate);
std::string readoutHelp(float gate);
std::string powerFieldHelp(Lookback::PowerMode mode);
std::string maxSeparationHelp();

}  // namespace burlix::SoundSequenceControlsModel
