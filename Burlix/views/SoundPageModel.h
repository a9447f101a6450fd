#pragma once
// SoundPageModel: the arithmetic of a sound's page and of the speech and background pages,
// without Qt: which threshold pair the plot shows and which one a plot click sets, the blocker
// candidates and what checking one stores, the per-sound speech gate's options, the status line's
// empty text and millisecond texts of stored seconds.
//
// Stored settings arrive by import and over the control socket, so any float here may be NaN,
// infinite or huge: nothing converts such a number to an integer; its text is "—".
//
// Pure functions over values; any thread.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Burlix/guards/SpeechGate.h"
#include "BurlixCore/sound/RoviroSound.h"
#include "BurlixCore/sound/RoviroSoundSettings.h"

namespace burlix::SoundPageModel {

// The text shown for a number that cannot be shown as one.
inline constexpr std::string_view noNumber = "—";

// "Off", "Model", "Silero", "Both".
std::string_view title(SpeechGate gate);

// The minimums the history view draws: the start pair, or while tuning the continuation the
// lower of each pair.
struct PlotThresholds {
    float confidence = 0;
    float power = 0;
};
PlotThresholds plottedThresholds(const RoviroSoundSettings& settings, bool tuningContinuation);

// The settings after a plot click at (confidence, power), or none when the click is ignored: a
// sound without recognition settings, a confidence outside 0.5…1 or not finite, a negative or
// non-finite power (either zero is accepted). The continuation pair is set only while tuning the
// continuation of a continuous sound.
std::optional<RoviroSoundSettings> thresholdsFromPlot(const RoviroSound& sound, RoviroSoundSettings settings,
                                                      bool tuningContinuation, float confidence, float power);

// The sounds offered as blockers of `sound`: `offered` in order, without `sound`.
std::vector<RoviroSound> blockerCandidates(const std::vector<RoviroSound>& offered, const RoviroSound& sound);
// The settings of `sound` with `candidate` checked or unchecked among its blockers (stored as the
// whole set in `blockedBy`; rules are left as they are).
RoviroSoundSettings withBlocker(RoviroSoundSettings settings, const RoviroSound& sound, const RoviroSound& candidate,
                                bool checked);

// The per-sound speech gate picker: "Default (<global>)" standing for no value, then the four
// gates by their stored raw values.
struct GateOption {
    std::string title;
    std::optional<std::string> stored;
};
std::vector<GateOption> speechGateOptions(SpeechGate global);
// The option showing `stored`; none for a stored text that names no gate (it stays stored).
std::optional<std::size_t> speechGateIndex(const std::optional<std::string>& stored);

// "No " + the lower-cased title + " detected yet".
std::string emptyStatusText(const RoviroSound& sound);
// The lower-cased title of a sound ("horse call").
std::string lowerTitle(const RoviroSound& sound);

// Whole milliseconds of `seconds` (× 1000 in single precision, halves away from zero); none for
// a value that is not finite or too large for an integer.
std::optional<long long> wholeMilliseconds(float seconds);
// The same as text without grouping ("13"), or "—".
std::string millisecondsText(float seconds);

}  // namespace burlix::SoundPageModel
