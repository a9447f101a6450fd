#pragma once
// PopPageText: every text and shown number of the pop page, without Qt: the status line's
// confidence, the runaway steppers' labels, the badge and group labels, the counters, the Korvath
// pop's power and match, the help and tooltip texts, and the conversions between stored values
// and what the sliders show (percent, milliseconds, template shifts).
//
// Numbers that come from outside (stored settings, recogniser reports) may be NaN, infinite or
// huge: nothing here converts such a number to an integer. A confidence or power that is not
// finite shows as absent ("—" or no text); a huge one is clamped before rounding.
//
// Pure functions; any thread. Locale-dependent texts read the user's number locale on every
// call (so they follow a change of it) or take a locale name.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace burlix::PopPageText {

// --- Roviro pop section ---
inline constexpr std::string_view enabledHelp =
    "Uses your personalized Roviro model for pop clicks, even when Talon is muted or unavailable.";
inline constexpr std::string_view enableLabel = "Enable Roviro pops";
// The listening badge: "Listening" or "Off".
std::string_view listeningText(bool isListening);
// The confidence after the status line: none when the recogniser is off for the pop, or the
// confidence is absent or not finite; otherwise the confidence clamped to 0…1, times 100,
// rounded half away from zero, and "%" ("93%" for 0.934, "94%" for 0.935, "100%" for 1.2).
std::optional<std::string> nativeRoviroConfidenceText(std::optional<float> confidence, bool recognizerEnabled);
// The confidence's accessible name: "Roviro confidence " and the text.
std::string confidenceAccessibleName(std::string_view confidenceText);

// --- Guards section ---
inline constexpr std::string_view guardsHelp =
    "Each guard pauses Roviro pop clicks in that situation; turning one off also stops its monitor.";
inline constexpr std::string_view runawayHelp =
    "Pauses Roviro pops when too many arrive too fast; other recognizers keep working.";
// The four guard toggles, in order (typing, speech, meeting, Korvath): label, identifier, tooltip.
struct GuardToggle {
    std::string_view label;
    std::string_view identifier;
    std::string_view tooltip;
};
inline constexpr std::array<GuardToggle, 4> guardToggles{{
    {"Typing", "roviroKeyboardGuard",
     "Pauses Roviro pop clicks while typing. Turning it off removes Burlix\u2019s keyboard monitor."},
    {"Speaking", "roviroSpeechGuard",
     "Pauses Roviro pops during Quennivar speech, and the sounds set to be blocked by speech. Turning it off "
     "disconnects the speech monitor."},
    {"In a meeting", "roviroMeetingGuard",
     "Pauses Roviro pop clicks during Google Meet calls. Turning it off stops checking meeting status."},
    {"Korvath too", "roviroGuardsHoldKorvath",
     "The guards pause Korvath's pops as well as Roviro's. Off: Korvath clicks while typing, speaking and in "
     "meetings."},
}};

// The runaway window in seconds in the user's number locale, with 0 to 2 fraction digits: 5 gives
// "5", 2.5 gives "2.5" ("2,5" in de_DE), 1.256 gives "1.26"; a third digit is rounded away from the
// double's exact value (1.255 is stored as 1.2549… and gives "1.25"). "—" when not finite.
std::string runawayWindowDurationText(double seconds);
std::string runawayWindowDurationText(double seconds, std::string_view localeName);
// "after N pops" and "Pause after N pops".
std::string tripCountLabel(std::int64_t count);
std::string tripCountAccessibleName(std::int64_t count);
// "within D s" and "Within D seconds", D as `runawayWindowDurationText`.
std::string windowDurationLabel(double seconds);
std::string windowDurationAccessibleName(double seconds);

// --- Cursor cue section ---
inline constexpr std::string_view cueResetHelp = "Restore the pop animation's size, duration and intensity.";
// A stored factor (1 = normal) as the sliders show it, and back: × 100 and ÷ 100.
double percentShown(double factor);
double factorStored(double percent);

// A slider of the page: title, help, range and step in the units shown, unit, object name.
struct SliderSpec {
    std::string_view title;
    std::string_view help;
    double lower;
    double upper;
    double step;
    std::string_view unit;
    std::string_view identifier;
};
// The pop ripple's sliders: size (points), duration and intensity (percent).
inline constexpr std::array<SliderSpec, 3> rippleSliders{{
    {"Size", "Overall footprint around the pointer.", 64, 180, 4, "px", "popRippleSize"},
    {"Duration", "How long the burst remains visible.", 50, 400, 5, "%", "popRippleDuration"},
    {"Intensity", "Opacity and glow strength.", 40, 125, 5, "%", "popRippleIntensity"},
}};

// --- Korvath group ---
// The Korvath recogniser's eight tuning sliders, in page order: sensitivity, cooldown (ms), low
// cutoff, hum filter, silence floor, Roviro veto, shift down, shift up.
inline constexpr std::array<SliderSpec, 8> korvathSliders{{
    {"Sensitivity", "Higher accepts looser template matches.", 1, 15, 0.1, "", "korvathSensitivity"},
    {"Cooldown", "Minimum time between Korvath pop detections.", 20, 500, 5, "ms", "korvathCooldown"},
    {"Low cutoff", "Ignore frequency bins below this point.", 0, 1000, 25, "Hz", "korvathLowCutoff"},
    {"Hum filter", "High-pass before matching, so low hum doesn't hide a pop's shape. 0 is off.", 0, 800, 25, "Hz",
     "korvathHumFilter"},
    {"Silence floor", "Ignore matches quieter than this; some mics gate to silence with faint blips.", -80, -30, 1,
     "dB", "korvathSilenceFloor"},
    {"Roviro veto",
     "Suppress Korvath when Roviro's background score at its peak pop frame reaches this threshold. 0 is off: click "
     "immediately. Otherwise waits up to 350 ms; missing scores allow the click.",
     0, 1, 0.05, "", "korvathRoviroVeto"},
    {"Shift down", "Allowed template shift toward lower frequencies.", 0, 10, 1, "bins", "korvathShiftDown"},
    {"Shift up", "Allowed template shift toward higher frequencies.", 0, 10, 1, "bins", "korvathShiftUp"},
}};

inline constexpr std::string_view korvathEnabledHelp = "Template-matching pop recognizer, independent of Roviro.";
inline constexpr std::string_view korvathEnableLabel = "Enable Korvath pop recognizer";
inline constexpr std::string_view korvathResetHelp = "Restore the Korvath recognizer's tuning.";
// "on" or "off" after the group's title.
std::string_view switchText(bool isEnabled);
// Seconds as the cooldown slider shows them (× 1000), and back.
double millisecondsShown(double seconds);
double secondsStored(double milliseconds);
// A shift slider's value as a whole number of bins: rounded half away from zero within 0…10
// (the slider's range); a value that is not finite gives 0.
std::int64_t shiftBins(double value);
// "Power %.1f dBFS" of the newest Korvath pop, "Power —" without one or when not finite.
std::string powerText(std::optional<float> powerDBFS);
// "Match %.2f" of the newest Korvath pop's template distance, "Match —" likewise.
std::string matchText(std::optional<float> distance);

// --- footer ---
// "Detected N" and "Saved N".
std::string detectedText(std::int64_t count);
std::string savedText(std::int64_t count);

// A line standing where a view of later work belongs: the view's name and " is not built yet".
std::string notBuiltText(std::string_view viewName);

}  // namespace burlix::PopPageText
