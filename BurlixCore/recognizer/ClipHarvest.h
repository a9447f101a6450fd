#pragma once
// ClipHarvest: the two kinds of training-sample harvest ("background": loud windows the model
// scores as some command sound; "speech": windows the model calls speech), their user-defaults
// keys and defaults, the choices offered to the settings controls, the conversion of seconds into
// recogniser frames, and a process-wide cache of the current settings.
//
// Thread safety: one process-wide lock guards the cache, held only for a lookup or the swap of the
// whole cache, never while user defaults are read. `current` and `anyEnabled` may be called from
// any thread (the recogniser reads them on its worker for every frame) while `reload` runs on
// another; a reader sees the old or the new settings, never a mixture. Writing a harvest key to
// user defaults changes nothing until someone reloads.
#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "BurlixCore/support/RawValue.h"

namespace burlix {

class UserDefaults;

enum class ClipHarvest { background, speech };

std::string_view rawValue(ClipHarvest kind);
template <>
std::span<const ClipHarvest> allCases<ClipHarvest>();
template <>
std::optional<ClipHarvest> fromRawValue<ClipHarvest>(std::string_view text);

namespace Harvest {

// One kind's settings. Frame counts are meant for the values `read` produces; others are bounded
// so that they never overflow (see spacingFrames and gapFrames).
struct Settings {
    bool enabled = false;
    double spacingSeconds = 0;  // at most one sample per this many seconds; 0: every sound
    float confidence = 0;       // score a window must reach
    float power = 100;          // window power a window must reach
    double gapSeconds = 2;      // a sound that drops out for less than this stays one sample

    // 0 when the spacing is not positive; else min(spacing, maximumSpacing) in hops, rounded.
    std::int64_t spacingFrames() const;
    // The gap in hops, rounded; 0 when the gap is not positive, and at most maximumSpacing in hops.
    std::int64_t gapFrames() const;

    bool operator==(const Settings&) const = default;
};

inline constexpr double hopSeconds = 0.015;
inline constexpr double defaultSpacing = 0;
inline constexpr double maximumSpacing = 3600;
inline constexpr double defaultGap = 2;
inline constexpr float defaultPower = 100;
inline constexpr std::array<double, 8> spacingChoices{0, 1, 3, 5, 10, 30, 60, 300};
inline constexpr std::array<double, 4> gapChoices{0.2, 0.5, 1, 2};
inline constexpr std::array<double, 5> capChoices{4, 8, 12, 20, 30};
struct ConfidenceRange {
    double lower = 0;
    double upper = 0.999;
};
inline constexpr ConfidenceRange confidenceRange{};
struct PowerRange {
    float lower = 16;
    float upper = 5000;
};
inline constexpr PowerRange powerRange{};
inline constexpr double defaultAppleSpeechMaximum = 0.5;
inline constexpr std::string_view capKey = "clipMaxSeconds";
inline constexpr std::string_view appleSpeechMaximumKey = "recordSpeechAppleMaximum";

// Labels that are not command sounds: "silence", "nothing", "background", "speech".
const std::set<std::string, std::less<>>& nonCommandLabels();

// The name a kind goes by (its raw value) and the sound its samples are saved under
// ("background", "speech-sample").
std::string_view label(ClipHarvest kind);
std::string_view sound(ClipHarvest kind);
// The confidence used when none is stored: 0.4 for background, 0.95 for speech.
float defaultConfidence(ClipHarvest kind);

// The kind's user-defaults keys ("recordBackgroundSounds", "recordBackgroundSpacing", ...).
std::string_view enabledKey(ClipHarvest kind);
std::string_view spacingKey(ClipHarvest kind);
std::string_view confidenceKey(ClipHarvest kind);
std::string_view powerKey(ClipHarvest kind);
std::string_view gapKey(ClipHarvest kind);
// The ten per-kind keys: background's five, then speech's, each in the order above.
std::span<const std::string_view> allKeys();

// Reads a kind's settings from `defaults`, bringing stored numbers into their accepted ranges.
// The gap's upper bound, capSeconds, comes from the standard store.
Settings read(ClipHarvest kind, const UserDefaults& defaults);

// The cached settings; filled from the standard store on first use. A kind missing from the cache
// reads as the field defaults.
Settings current(ClipHarvest kind);
// Whether either kind's cached settings are enabled.
bool anyEnabled();
// Reads both kinds from `defaults` (without the lock), then replaces the cache in one step.
void reload(const UserDefaults& defaults);

// The longest harvested sample in seconds, read from the standard store at every call: the stored
// number clamped to 1 ... 30, or 4 when absent, not a number or not finite.
double capSeconds();
// capSeconds in hops, rounded (267 for 4 s).
std::int64_t maximumFrames();
// The speech-check threshold, read from the standard store at every call (0.5 when absent).
double appleSpeechMaximum();

}  // namespace Harvest
}  // namespace burlix
