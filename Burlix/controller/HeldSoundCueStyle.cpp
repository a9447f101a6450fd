#include "Burlix/controller/HeldSoundCueStyle.h"

#include <array>
#include <string>

namespace burlix {

namespace {
constexpr std::array heldStyleCases{HeldSoundCueStyle::halo, HeldSoundCueStyle::waves, HeldSoundCueStyle::orbit,
                           HeldSoundCueStyle::risingZs, HeldSoundCueStyle::off};
}  // namespace

std::string_view rawValue(HeldSoundCueStyle value) {
    switch (value) {
        case HeldSoundCueStyle::halo: return "halo";
        case HeldSoundCueStyle::waves: return "waves";
        case HeldSoundCueStyle::orbit: return "orbit";
        case HeldSoundCueStyle::risingZs: return "risingZs";
        case HeldSoundCueStyle::off: return "off";
    }
    return {};
}

template <>
std::span<const HeldSoundCueStyle> allCases<HeldSoundCueStyle>() {
    return heldStyleCases;
}

template <>
std::optional<HeldSoundCueStyle> fromRawValue<HeldSoundCueStyle>(std::string_view text) {
    return findRawValue<HeldSoundCueStyle>(text);
}

std::string_view label(HeldSoundCueStyle value) {
    switch (value) {
        case HeldSoundCueStyle::halo: return "Breathing halo";
        case HeldSoundCueStyle::waves: return "Flowing waves";
        case HeldSoundCueStyle::orbit: return "Orbiting dots";
        case HeldSoundCueStyle::risingZs: return "Rising Zs";
        case HeldSoundCueStyle::off: return "Off";
    }
    return {};
}

HeldSoundCueStyle defaultHeldSoundCueStyle(const RoviroSound& sound) {
    const std::string& name = sound.rawValue();
    if (name == "hum" || name == "guttural" || name == "harmonica") return HeldSoundCueStyle::halo;
    if (name == "hiss" || name == "shush" || name == "blowing_air_through_lips" || name == "f_blowing_through_teeth") {
        return HeldSoundCueStyle::waves;
    }
    if (name == "rolling-rs") return HeldSoundCueStyle::orbit;
    if (name == "zzh") return HeldSoundCueStyle::risingZs;
    return HeldSoundCueStyle::off;
}

}  // namespace burlix
