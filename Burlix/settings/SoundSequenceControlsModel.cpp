#include "Burlix/settings/SoundSequenceControlsModel.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "Burlix/guards/HorseDoubleSpeechVeto.h"

namespace burlix::SoundSequenceControlsModel {
namespace {

constexpr const char* floorSentence =
    " Lower partner power lowers the classification floor: the recognizer judges windows down to the partner power, so "
    "quieter partners cost CPU while listening.";

// Halves away from zero, when the value is finite and fits an integer with room.
std::optional<long long> whole(double value) {
    if (!std::isfinite(value) || std::fabs(value) > 9.0e15) return std::nullopt;
    return static_cast<long long>(std::round(value));
}

std::string wholeText(double value) {
    const auto number = whole(value);
    return number ? fmt::format("{}", *number) : std::string("—");
}

}  // namespace

int shownCalls(std::int64_t requiredCalls) { return static_cast<int>(std::clamp<std::int64_t>(requiredCalls, 1, 3)); }

bool showsSequence(std::int64_t requiredCalls) { return requiredCalls >= 2; }

bool showsRoomRelativeDip(const RoviroSound& sound) { return sound.isMatchedGenerically() && !sound.isContinuous(); }

double windowMilliseconds(float seconds) {
    if (!std::isfinite(seconds)) return 800;
    const double wide = seconds;
    if (wide < 0.2) return 200;
    return std::min(wide, 2.0) * 1000;
}

RoviroSoundSettings withWindow(RoviroSoundSettings settings, double milliseconds) {
    settings.callWindowSeconds = static_cast<float>(milliseconds / 1000);
    return settings;
}

RoviroSoundSettings withCalls(RoviroSoundSettings settings, int calls) {
    settings.requiredCalls = calls;
    return settings;
}

std::string callsIdentifier(const RoviroSound& sound) {
    return sound == RoviroSound::horseCall ? "horseCallsToTrigger" : "soundCallsToTrigger";
}
std::string windowIdentifier(const RoviroSound& sound) {
    return sound == RoviroSound::horseCall ? "horseCallSequenceWindow" : "soundSequenceWindow";
}

std::string speechVetoHelp(const UserDefaults& defaults) {
    const double after = HorseDoubleSpeechVeto::window(defaults).after;
    return "The second call waits " + wholeText(after * 1000) + " ms; if the " +
           "model hears sustained speech overlapping it, the action is cancelled and the cue shows blocked " +
           "by speech. For dictation misheard as a double. Window and run: Speech ▸ Horse double veto.";
}

double powerValue(const Lookback& settings) {
    return settings.powerMode == Lookback::PowerMode::fraction ? settings.minPowerFraction : settings.minPower;
}

Lookback withPowerValue(Lookback settings, double value) {
    (settings.powerMode == Lookback::PowerMode::fraction ? settings.minPowerFraction : settings.minPower) =
        static_cast<float>(value);
    return settings;
}

std::optional<Lookback> withPowerMode(const Lookback& settings, Lookback::PowerMode mode, float gate) {
    if (mode == settings.powerMode) return std::nullopt;
    Lookback changed = settings;
    changed.powerMode = mode;
    if (mode == Lookback::PowerMode::absolute) {
        const float product = gate * settings.minPowerFraction;
        // A product that is not finite or beyond any power is left to the controller's limits.
        changed.minPower = std::isfinite(product) ? std::round(product) : product;
    } else if (gate > 0 && std::isfinite(gate)) {
        const float percent = std::round((settings.minPower / gate) * 100.0f);
        changed.minPowerFraction = percent / 100.0f;
    }
    return changed;
}

Lookback withMinSeparation(Lookback settings, double milliseconds) {
    settings.minSeparationMs = std::min(milliseconds, settings.maxSeparationMs);
    return settings;
}

Lookback withMaxSeparation(Lookback settings, double milliseconds) {
    settings.maxSeparationMs = std::max(milliseconds, settings.minSeparationMs);
    return settings;
}

std::string readout(const Lookback& settings, float gate) {
    return "= " + wholeText(static_cast<double>(settings.minPowerFraction * gate));
}

std::string readoutHelp(float gate) { return "The partner power at the current gate (" + wholeText(gate) + ")." + floorSentence; }

std::string powerFieldHelp(Lookback::PowerMode mode) {
    return std::string(mode == Lookback::PowerMode::fraction ? "A fraction of the horse power gate; follows the gate."
                                                             : "A fixed power, whatever the horse gate.") +
           floorSentence;
}

std::string maxSeparationHelp() {
    return "The partner's farthest distance from the counted call. When partner lookback acts, a double " +
           std::string("waits twice this long to settle, so it's at most ") +
           fmt::format("{}", static_cast<int>(Lookback::maxSeparationCapMs)) + " ms: " +
           "longer and the action would come after Quennivar's " + fmt::format("{}", 1000) + " ms limit.";
}

}  // namespace burlix::SoundSequenceControlsModel
