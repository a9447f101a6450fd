#include "Burlix/guards/HorseDoubleSpeechVeto.h"

#include <algorithm>
#include <cmath>

namespace burlix {

namespace {

double clampedMs(const UserDefaults& defaults, std::string_view key, double fallback, double highest) {
    auto value = defaults.number(key);
    if (!value || !std::isfinite(*value)) return fallback;
    return std::clamp(*value, 0.0, highest);
}

}  // namespace

HorseDoubleSpeechVeto::Window HorseDoubleSpeechVeto::window(const UserDefaults& defaults) {
    return {clampedMs(defaults, "horseDoubleSpeechVetoBeforeMs", 50, 300) / 1000,
            clampedMs(defaults, "horseDoubleSpeechVetoAfterMs", 100, 250) / 1000};
}

int HorseDoubleSpeechVeto::run(const UserDefaults& defaults) {
    auto value = defaults.number("horseDoubleSpeechVetoRun");
    if (!value || std::isnan(*value)) return 3;
    // Clamp as a double first: a huge stored number must not overflow the conversion.
    return int(std::clamp(std::trunc(*value), 1.0, 20.0));
}

}  // namespace burlix
