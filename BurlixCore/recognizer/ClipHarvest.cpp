#include "BurlixCore/recognizer/ClipHarvest.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

#include "Platform/UserDefaults.h"

namespace burlix {
namespace {

constexpr std::array<ClipHarvest, 2> kAllKinds{ClipHarvest::background, ClipHarvest::speech};

constexpr std::array<std::string_view, 10> kAllKeys{
    "recordBackgroundSounds", "recordBackgroundSpacing", "recordBackgroundConfidence",
    "recordBackgroundPower",  "recordBackgroundGap",     "recordSpeechSamples",
    "recordSpeechSpacing",    "recordSpeechConfidence",  "recordSpeechPower",
    "recordSpeechGap",
};

constexpr double kDefaultCapSeconds = 4;
constexpr double kMinimumCapSeconds = 1;
constexpr double kMaximumCapSeconds = 30;

std::size_t keyOffset(ClipHarvest kind) { return kind == ClipHarvest::background ? 0 : 5; }

// Seconds as recogniser hops, rounded half away from zero. Callers bound `seconds` first.
std::int64_t hops(double seconds) { return std::llround(seconds / Harvest::hopSeconds); }

// A number stored under `key`: a Boolean counts as 0 or 1, any other kind as no number.
std::optional<double> storedNumber(const UserDefaults& defaults, std::string_view key) {
    auto value = defaults.object(key);
    if (!value) return std::nullopt;
    if (value->kind() == UserDefaults::Value::Kind::boolean) return value->boolValue().value_or(false) ? 1.0 : 0.0;
    return value->doubleValue();
}

using Cache = std::map<ClipHarvest, Harvest::Settings>;

Cache readAll(const UserDefaults& defaults) {
    Cache settings;
    for (auto kind : kAllKinds) settings.emplace(kind, Harvest::read(kind, defaults));
    return settings;
}

struct SharedCache {
    std::mutex lock;
    Cache settings;  // guarded by lock
};

// Filled from the standard store on first use (outside `lock`).
SharedCache& sharedCache() {
    static SharedCache cache{{}, readAll(UserDefaults::standard())};
    return cache;
}

}  // namespace

std::string_view rawValue(ClipHarvest kind) {
    switch (kind) {
        case ClipHarvest::background: return "background";
        case ClipHarvest::speech: return "speech";
    }
    return {};
}

template <>
std::span<const ClipHarvest> allCases<ClipHarvest>() {
    return kAllKinds;
}

template <>
std::optional<ClipHarvest> fromRawValue<ClipHarvest>(std::string_view text) {
    return findRawValue<ClipHarvest>(text);
}

namespace Harvest {

std::int64_t Settings::spacingFrames() const {
    if (!(spacingSeconds > 0)) return 0;
    return hops(std::min(spacingSeconds, maximumSpacing));
}

std::int64_t Settings::gapFrames() const {
    // `read` keeps gaps within (0, capSeconds]; the bounds only keep other values from overflowing.
    if (!(gapSeconds > 0)) return 0;
    return hops(std::min(gapSeconds, maximumSpacing));
}

const std::set<std::string, std::less<>>& nonCommandLabels() {
    static const std::set<std::string, std::less<>> labels{"silence", "nothing", "background", "speech"};
    return labels;
}

std::string_view label(ClipHarvest kind) { return rawValue(kind); }

std::string_view sound(ClipHarvest kind) { return kind == ClipHarvest::background ? "background" : "speech-sample"; }

float defaultConfidence(ClipHarvest kind) { return kind == ClipHarvest::background ? 0.4f : 0.95f; }

std::string_view enabledKey(ClipHarvest kind) { return kAllKeys[keyOffset(kind) + 0]; }
std::string_view spacingKey(ClipHarvest kind) { return kAllKeys[keyOffset(kind) + 1]; }
std::string_view confidenceKey(ClipHarvest kind) { return kAllKeys[keyOffset(kind) + 2]; }
std::string_view powerKey(ClipHarvest kind) { return kAllKeys[keyOffset(kind) + 3]; }
std::string_view gapKey(ClipHarvest kind) { return kAllKeys[keyOffset(kind) + 4]; }

std::span<const std::string_view> allKeys() { return kAllKeys; }

Settings read(ClipHarvest kind, const UserDefaults& defaults) {
    Settings settings;
    settings.enabled = defaults.boolean(enabledKey(kind)).value_or(false);

    if (auto spacing = storedNumber(defaults, spacingKey(kind)); spacing && std::isfinite(*spacing) && *spacing >= 0) {
        settings.spacingSeconds = std::min(*spacing, maximumSpacing);
    }
    if (auto gap = storedNumber(defaults, gapKey(kind)); gap && std::isfinite(*gap) && *gap > 0) {
        settings.gapSeconds = std::min(*gap, capSeconds());
    }
    settings.confidence = defaultConfidence(kind);
    if (auto confidence = storedNumber(defaults, confidenceKey(kind)); confidence && std::isfinite(*confidence)) {
        settings.confidence = static_cast<float>(std::clamp(*confidence, 0.0, 1.0));
    }
    if (auto power = storedNumber(defaults, powerKey(kind)); power && std::isfinite(*power) && *power >= 0) {
        // Clamped before narrowing, so that no stored number is out of float's range.
        settings.power = static_cast<float>(
            std::clamp(*power, static_cast<double>(powerRange.lower), static_cast<double>(powerRange.upper)));
    }
    return settings;
}

Settings current(ClipHarvest kind) {
    auto& cache = sharedCache();
    std::lock_guard guard(cache.lock);
    auto found = cache.settings.find(kind);
    return found == cache.settings.end() ? Settings{} : found->second;
}

bool anyEnabled() { return current(ClipHarvest::background).enabled || current(ClipHarvest::speech).enabled; }

void reload(const UserDefaults& defaults) {
    Cache settings = readAll(defaults);
    auto& cache = sharedCache();
    std::lock_guard guard(cache.lock);
    cache.settings = std::move(settings);
}

double capSeconds() {
    auto cap = storedNumber(UserDefaults::standard(), capKey);
    if (!cap || !std::isfinite(*cap)) return kDefaultCapSeconds;
    return std::clamp(*cap, kMinimumCapSeconds, kMaximumCapSeconds);
}

std::int64_t maximumFrames() { return hops(capSeconds()); }

double appleSpeechMaximum() {
    return storedNumber(UserDefaults::standard(), appleSpeechMaximumKey).value_or(defaultAppleSpeechMaximum);
}

}  // namespace Harvest
}  // namespace burlix
