#pragma once
// PlaybackOutputs: the computer's audio outputs as the playback guard and the settings pages see
// them (identity, name, transport, data source, default, latency to the listener), which of them
// the guard watches by default (speakers, not headphones or Bluetooth devices unless they are
// named as speakers), and the user's own choice per device under "quickLookGuardOutputs".
//
// No state of its own: every operation may run on any thread. `devices` never fails: without a
// sound server, or when a query fails, it returns an empty list.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Audio.h"
#include "Platform/UserDefaults.h"

namespace burlix {
class QuickLookPlaybackGuard;
}

namespace burlix::PlaybackOutputs {

inline constexpr std::string_view choicesKey = "quickLookGuardOutputs";

struct Device {
    std::string id;                         // the sink's unique name
    std::uint32_t objectID = 0;             // the sink's index
    std::string name;                       // "Output" when the device has none
    std::string transport;                  // four characters, "????" when unknown
    std::optional<std::string> dataSource;  // "hdpn" while headphones are the active port
    bool isDefault = false;
    double outputLatencySeconds = 0;        // 0 when unknown

    // Whether the device is guarded while the user has made no choice for it.
    bool defaultChoice() const;

    bool operator==(const Device&) const = default;
};

// The current output devices, in the server's order.
std::vector<Device> devices(audio::OutputHardware& hardware = audio::OutputHardware::system());
// The stored choices; empty when the key is absent, not a dictionary, or holds a value that is
// not a Boolean.
std::map<std::string, bool> choices(const UserDefaults& defaults);
// Stores the choice for the device (keeping the other valid choices), then asks the playback
// guard (the shared one when null) to refresh.
void setChoice(bool guarded, const Device& device, UserDefaults& defaults, QuickLookPlaybackGuard* guard = nullptr);
// Whether a device is guarded: its stored choice, else its default choice.
bool isGuarded(const Device& device, const std::map<std::string, bool>& choices);

// A 32-bit code as four ASCII characters, most significant byte first; the decimal number when
// any byte is 128 or above.
std::string fourCC(std::uint32_t code);

}  // namespace burlix::PlaybackOutputs
