#pragma once
// SettingsRowModels: the arithmetic and texts of the settings rows that other pages place, without
// Qt: the warned microphones, the sibling microphones, the speaker-echo sliders and the harvest
// controls.
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Burlix/clips/MicSiblingSettings.h"
#include "BurlixCore/clips/InputDevice.h"
#include "BurlixCore/recognizer/ClipHarvest.h"
#include "Platform/Clock.h"

namespace burlix {

class UserDefaults;

// How long ago `then` was, in words, as the settings notes say it: "just now", "5 minutes ago",
// "1 hour ago", "yesterday", "3 days ago"; "just now" also for a date in the future.
std::string relativeTime(Clock::Date then, Clock::Date now);

namespace WarnedMics {
inline constexpr std::string_view key = "warnedMicrophones";
// The stored names; empty when the key is missing or holds anything but a list (entries that are
// not strings are skipped).
std::set<std::string> stored(const UserDefaults& defaults);
// The present devices' names in device order, then the warned names that are not present, sorted.
std::vector<std::string> names(std::span<const std::string> present, const std::set<std::string>& warned);
// The device's own name as the sound server gives it (these lists stay on this computer), or
// "Microphone" when it has none.
std::string label(const std::string& name);
// The row's help; the closed-lid warning is told of only on a machine with a lid.
std::string help(bool hasLid);
}  // namespace WarnedMics

namespace MicSiblings {
struct Candidate {
    std::string uid;
    std::string label;  // the device's own name, else "Microphone"
    std::optional<std::string> transport;
};
// The described devices, in order, that have a UID other than the primary one.
std::vector<Candidate> candidates(std::span<const InputDevice> described, const std::optional<std::string>& primaryUID);
// Whether the candidate records: its explicit choice, else the default for its transport.
bool value(const MicSiblingSettings& settings, const Candidate& candidate);
// "Off unless chosen: " and why, for the transports off by default; empty otherwise.
std::string help(const std::optional<std::string>& transport);
// "Recording: " and the names joined with ", ", or "—" when none.
std::string recordingNote(std::span<const std::string> names);
}  // namespace MicSiblings

namespace SpeakerEchoes {
inline constexpr std::string_view enabledKey = "ignoreQuickLookPlayback";
inline constexpr std::string_view confidenceKey = "outputEchoConfidence";
inline constexpr std::string_view windowKey = "outputEchoWindowSeconds";
inline constexpr std::string_view maximumHoldKey = "outputEchoMaximumHoldSeconds";
inline constexpr double defaultConfidence = 0.6;
inline constexpr double defaultWindow = 0.15;
inline constexpr double defaultMaximumHold = 0.1;

struct Settings {
    bool enabled = true;
    double confidence = defaultConfidence;
    double window = defaultWindow;
    double maximumHold = defaultMaximumHold;
};
// The four stored settings, each its default when missing or of another type.
Settings read(const UserDefaults& defaults);
// "0.60"; "—" when not finite.
std::string confidenceText(double confidence);
// "±150 ms" / "100 ms": the milliseconds with the fraction dropped; "—" in place of the number
// when it is not finite or beyond a whole number's range.
std::string windowText(double seconds);
std::string maximumHoldText(double seconds);
}  // namespace SpeakerEchoes

namespace HarvestControls {
struct Option {
    std::string label;
    double value;
};
// The spacing choices ("Every sound", "One per 1 s", …, "One per 5 min"), then the stored value
// when it is none of them ("One per 45 s", seconds also from 60 on).
std::vector<Option> spacingOptions(double stored);
// The gap choices ("0.2 s", …, "2 s"), then the stored value when it is none of them.
std::vector<Option> gapOptions(double stored);
// "Any" for exactly 0, else the percentage with one decimal ("40.0%").
std::string confidenceText(double confidence);
// The power on the loudness slider's base-10 scale, clamped to the harvest's power range first.
double logPower(double power);
// The power a slider position stores: 10^position to the nearest whole number (halves away from 0).
double powerForLog(double position);
// The power shown: clamped to 16…5000, fraction dropped ("16" for a stored 9).
std::string powerText(double power);
// The four stored settings of a kind, each its default when missing or of another type.
struct Stored {
    double spacing;
    double confidence;
    double power;
    double gap;
};
Stored read(ClipHarvest kind, const UserDefaults& defaults);
}  // namespace HarvestControls

}  // namespace burlix
