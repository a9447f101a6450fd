#pragma once
// The system's record of an input device (InputDevice) as read from the audio hardware layer,
// and the product names of Apple's Bluetooth headsets, so that a clip recorded with AirPods says
// which AirPods.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "BurlixCore/clips/InputDevice.h"
#include "Platform/Audio.h"

namespace burlix {

// Name, manufacturer, model, transport and unique identifier of `device`; never fails, and a
// property that cannot be read (or reads as empty text) is absent. A Bluetooth device's model
// identifier goes through BluetoothModels::name.
InputDevice describeInputDevice(audio::DeviceID device,
                                audio::AudioHardware& hardware = audio::AudioHardware::system());

// The transport word of a transport type: "built-in", "usb", "bluetooth", ... or "0x%08x".
std::string inputTransportName(std::uint32_t transportType);

namespace BluetoothModels {
// "<product> <vendor>" in hexadecimal (exactly two words) → Apple's product name for vendor
// 0x4C and a listed product, else "vendor 0x%04X product 0x%04X"; nothing when the text is not
// two hexadecimal words.
std::optional<std::string> name(std::string_view modelUID);
}  // namespace BluetoothModels

}  // namespace burlix
