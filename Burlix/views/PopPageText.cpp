#include "Burlix/views/PopPageText.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <fmt/printf.h>

#include "Platform/Text.h"

namespace burlix::PopPageText {

namespace {

constexpr std::string_view dash = "\u2014";

}  // namespace

std::string_view listeningText(bool isListening) { return isListening ? "Listening" : "Off"; }

std::optional<std::string> nativeRoviroConfidenceText(std::optional<float> confidence, bool recognizerEnabled) {
    if (!recognizerEnabled || !confidence || !std::isfinite(*confidence)) return std::nullopt;
    // Clamped first, so that the integer below always lies within 0…100.
    const double clamped = std::clamp(static_cast<double>(*confidence), 0.0, 1.0);
    return fmt::format("{}%", static_cast<int>(std::round(clamped * 100)));  // halves away from zero
}

std::string confidenceAccessibleName(std::string_view confidenceText) {
    return "Roviro confidence " + std::string(confidenceText);
}

std::string runawayWindowDurationText(double seconds) { return runawayWindowDurationText(seconds, text::numberLocaleName()); }

std::string runawayWindowDurationText(double seconds, std::string_view localeName) {
    if (!std::isfinite(seconds)) return std::string(dash);
    // Two fraction digits from the double's exact value, then the locale's way of writing the
    // result (which drops trailing zeros: 5.00 reads 5).
    const std::string fixed = fmt::format("{:.2f}", seconds);
    double rounded = seconds;
    (void)std::from_chars(fixed.data(), fixed.data() + fixed.size(), rounded);
    if (rounded == 0) rounded = 0;  // no "-0"
    return text::formatNumber(rounded, localeName);
}

std::string tripCountLabel(std::int64_t count) { return fmt::sprintf("after %lld pops", static_cast<long long>(count)); }

std::string tripCountAccessibleName(std::int64_t count) {
    return fmt::sprintf("Pause after %lld pops", static_cast<long long>(count));
}

std::string windowDurationLabel(double seconds) { return "within " + runawayWindowDurationText(seconds) + " s"; }

std::string windowDurationAccessibleName(double seconds) {
    return "Within " + runawayWindowDurationText(seconds) + " seconds";
}

double percentShown(double factor) { return factor * 100; }

double factorStored(double percent) { return percent / 100; }

std::string_view switchText(bool isEnabled) { return isEnabled ? "on" : "off"; }

double millisecondsShown(double seconds) { return seconds * 1000; }

double secondsStored(double milliseconds) { return milliseconds / 1000; }

std::int64_t shiftBins(double value) {
    if (!std::isfinite(value)) return 0;
    return static_cast<std::int64_t>(std::round(std::clamp(value, 0.0, 10.0)));
}

std::string powerText(std::optional<float> powerDBFS) {
    if (!powerDBFS || !std::isfinite(*powerDBFS)) return "Power " + std::string(dash);
    return fmt::sprintf("Power %.1f dBFS", static_cast<double>(*powerDBFS));
}

std::string matchText(std::optional<float> distance) {
    if (!distance || !std::isfinite(*distance)) return "Match " + std::string(dash);
    return fmt::sprintf("Match %.2f", static_cast<double>(*distance));
}

std::string detectedText(std::int64_t count) { return fmt::sprintf("Detected %lld", static_cast<long long>(count)); }

std::string savedText(std::int64_t count) { return fmt::sprintf("Saved %lld", static_cast<long long>(count)); }

std::string notBuiltText(std::string_view viewName) { return std::string(viewName) + " is not built yet"; }

}  // namespace burlix::PopPageText
