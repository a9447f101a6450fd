#pragma once
// MicSiblingSettings: whether further microphones record beside the primary one, and the user's
// explicit choice per device (keyed by the device's unique identifier). Stored under
// "micSiblingsEnabled" (Boolean) and "micSiblingChoices" (dictionary of identifier to Boolean).
#include <map>
#include <optional>
#include <string>

#include "Platform/UserDefaults.h"

namespace burlix {

struct MicSiblingSettings {
    bool enabled = true;
    std::map<std::string, bool> choices;  // true records the device, false leaves it out

    static constexpr const char* enabledKey = "micSiblingsEnabled";
    static constexpr const char* choicesKey = "micSiblingChoices";

    // The stored settings: the switch on when absent or not a Boolean; no choices when the
    // dictionary is absent or holds anything but Booleans.
    static MicSiblingSettings load(const UserDefaults& defaults);

    // Whether a device without an explicit choice records: not over Bluetooth, Bluetooth LE,
    // virtual, aggregate, AirPlay, continuity or HDMI transports (exact words); yes otherwise,
    // also without a transport.
    static bool defaultChoice(const std::optional<std::string>& transport);
    // The explicit choice for `uid` when there is one, else the default choice.
    bool records(const std::string& uid, const std::optional<std::string>& transport) const;

    bool operator==(const MicSiblingSettings&) const = default;
};

}  // namespace burlix
