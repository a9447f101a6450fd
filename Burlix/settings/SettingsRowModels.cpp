#include "Burlix/settings/SettingsRowModels.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include <fmt/printf.h>

#include "Platform/UserDefaults.h"

namespace burlix {

namespace {

// Whole milliseconds of a stored number of seconds, fraction dropped; none when the number has no
// whole-number value (not finite, or beyond ±2^63 ms after a hand edit).
std::optional<long long> wholeMilliseconds(double seconds) {
    const double ms = seconds * 1000;
    if (!std::isfinite(ms) || std::fabs(ms) >= 9.2e18) return std::nullopt;
    return static_cast<long long>(std::trunc(ms));
}

// A number as plain decimal text, as short as reads back the same ("45", "0.75").
std::string plainNumber(double value) {
    char buffer[64];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, written.ptr);
}

double storedNumber(const UserDefaults& defaults, std::string_view key, double fallback) {
    return defaults.number(key).value_or(fallback);
}

}  // namespace

std::string relativeTime(Clock::Date then, Clock::Date now) {
    const double seconds = std::chrono::duration<double>(now - then).count();
    if (!(seconds >= 60)) return "just now";
    const auto ago = [](double count, const char* unit) {
        const auto whole = static_cast<long long>(count);
        return fmt::sprintf("%lld %s%s ago", whole, unit, whole == 1 ? "" : "s");
    };
    if (seconds < 3600) return ago(seconds / 60, "minute");
    if (seconds < 86400) return ago(seconds / 3600, "hour");
    if (seconds < 2 * 86400) return "yesterday";
    // Beyond any whole number of days: a date from a hand-edited store.
    if (!(seconds < 9.2e18)) return "long ago";
    return ago(seconds / 86400, "day");
}

// --- warned microphones ---

std::set<std::string> WarnedMics::stored(const UserDefaults& defaults) {
    std::set<std::string> names;
    for (const UserDefaults::Value& entry : defaults.array(key).value_or(UserDefaults::Value::Array{})) {
        if (const std::string* name = entry.string()) names.insert(*name);
    }
    return names;
}

std::vector<std::string> WarnedMics::names(std::span<const std::string> present, const std::set<std::string>& warned) {
    std::vector<std::string> listed(present.begin(), present.end());
    // A set iterates in ascending order: the absent names come out sorted.
    for (const std::string& name : warned) {
        if (std::ranges::find(present, name) == present.end()) listed.push_back(name);
    }
    return listed;
}

std::string WarnedMics::label(const std::string& name) {
    return name.empty() ? std::string(InputDevice::fallbackName) : name;
}

std::string WarnedMics::help(bool hasLid) {
    std::string text = "A yellow note beside the speech light while Burlix listens on one of these.";
    if (hasLid) text += " A closed lid on the built-in mic is always flagged, in red.";
    return text;
}

// --- sibling microphones ---

std::vector<MicSiblings::Candidate> MicSiblings::candidates(std::span<const InputDevice> described,
                                                           const std::optional<std::string>& primaryUID) {
    std::vector<Candidate> listed;
    for (const InputDevice& device : described) {
        if (!device.uid || (primaryUID && *device.uid == *primaryUID)) continue;
        listed.push_back({*device.uid, WarnedMics::label(device.name.value_or("")), device.transport});
    }
    return listed;
}

bool MicSiblings::value(const MicSiblingSettings& settings, const Candidate& candidate) {
    return settings.records(candidate.uid, candidate.transport);
}

std::string MicSiblings::help(const std::optional<std::string>& transport) {
    if (MicSiblingSettings::defaultChoice(transport)) return {};
    return transport.value_or("").starts_with("bluetooth")
               ? "Off unless chosen: an open headset mic drops its audio to call quality."
               : "Off unless chosen: not a microphone.";
}

std::string MicSiblings::recordingNote(std::span<const std::string> names) {
    std::string joined;
    for (const std::string& name : names) joined += (joined.empty() ? "" : ", ") + name;
    return "Recording: " + (joined.empty() ? std::string("—") : joined);
}

// --- speaker echoes ---

SpeakerEchoes::Settings SpeakerEchoes::read(const UserDefaults& defaults) {
    return Settings{defaults.boolean(enabledKey).value_or(true), storedNumber(defaults, confidenceKey, defaultConfidence),
                    storedNumber(defaults, windowKey, defaultWindow),
                    storedNumber(defaults, maximumHoldKey, defaultMaximumHold)};
}

std::string SpeakerEchoes::confidenceText(double confidence) {
    return std::isfinite(confidence) ? fmt::sprintf("%.2f", confidence) : std::string("—");
}

std::string SpeakerEchoes::windowText(double seconds) {
    const auto ms = wholeMilliseconds(seconds);
    return "±" + (ms ? fmt::sprintf("%lld", *ms) : std::string("—")) + " ms";
}

std::string SpeakerEchoes::maximumHoldText(double seconds) {
    const auto ms = wholeMilliseconds(seconds);
    return (ms ? fmt::sprintf("%lld", *ms) : std::string("—")) + " ms";
}

// --- harvest controls ---

std::vector<HarvestControls::Option> HarvestControls::spacingOptions(double stored) {
    std::vector<Option> options;
    for (double seconds : Harvest::spacingChoices) {
        std::string label = seconds == 0    ? std::string("Every sound")
                            : seconds >= 60 ? fmt::sprintf("One per %lld min", static_cast<long long>(seconds / 60))
                                            : fmt::sprintf("One per %lld s", static_cast<long long>(seconds));
        options.push_back({std::move(label), seconds});
    }
    if (std::ranges::find(Harvest::spacingChoices, stored) == Harvest::spacingChoices.end()) {
        options.push_back({"One per " + plainNumber(stored) + " s", stored});
    }
    return options;
}

std::vector<HarvestControls::Option> HarvestControls::gapOptions(double stored) {
    std::vector<Option> options;
    for (double seconds : Harvest::gapChoices) options.push_back({plainNumber(seconds) + " s", seconds});
    if (std::ranges::find(Harvest::gapChoices, stored) == Harvest::gapChoices.end()) {
        options.push_back({plainNumber(stored) + " s", stored});
    }
    return options;
}

std::string HarvestControls::confidenceText(double confidence) {
    if (confidence == 0) return "Any";
    return std::isfinite(confidence) ? fmt::sprintf("%.1f%%", confidence * 100) : std::string("—");
}

double HarvestControls::logPower(double power) {
    const double lower = Harvest::powerRange.lower, upper = Harvest::powerRange.upper;
    // A stored number that is not finite reads as the quietest power, where the slider starts.
    return std::log10(std::isnan(power) ? lower : std::clamp(power, lower, upper));
}

double HarvestControls::powerForLog(double position) { return std::round(std::pow(10.0, position)); }

std::string HarvestControls::powerText(double power) {
    const double lower = Harvest::powerRange.lower, upper = Harvest::powerRange.upper;
    const double shown = std::isnan(power) ? lower : std::clamp(power, lower, upper);
    return fmt::sprintf("%lld", static_cast<long long>(std::trunc(shown)));
}

HarvestControls::Stored HarvestControls::read(ClipHarvest kind, const UserDefaults& defaults) {
    return Stored{storedNumber(defaults, Harvest::spacingKey(kind), Harvest::defaultSpacing),
                  storedNumber(defaults, Harvest::confidenceKey(kind), double(Harvest::defaultConfidence(kind))),
                  storedNumber(defaults, Harvest::powerKey(kind), double(Harvest::defaultPower)),
                  storedNumber(defaults, Harvest::gapKey(kind), Harvest::defaultGap)};
}

}  // namespace burlix
