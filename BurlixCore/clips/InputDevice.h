#pragma once
// InputDevice: the description of one input device as recorded with clips (the microphone of a
// capture, the device of a sibling clip). Every field is optional.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Json.h"

namespace burlix {

struct InputDevice {
    std::optional<std::string> name;
    std::optional<std::string> manufacturer;
    std::optional<std::string> model;
    // A short transport word: "built-in", "usb", "virtual", "aggregate", words beginning with
    // "bluetooth", and others.
    std::optional<std::string> transport;
    std::optional<std::string> uid;
    std::optional<std::string> portName;
    std::optional<std::string> portType;
    std::optional<std::int64_t> dataSourceID;
    std::optional<std::string> dataSource;

    // How a device may be named outside the machine: an admitted name (else "Microphone") and
    // the public identifier of its unique identifier.
    struct PublicIdentity {
        std::string name;
        std::optional<std::string> identifier;

        bool operator==(const PublicIdentity&) const = default;
    };

    // Name: `name` when present and admitted by CaptureNameAdmission::displayName, otherwise
    // "Microphone". Identifier: publicIdentifier(uid), absent without a uid.
    PublicIdentity publicIdentity() const;
    // "device-" and the first 12 bytes of the SHA-256 of the text, as 24 lowercase hexadecimal
    // digits. Pure; never fails.
    static std::string publicIdentifier(std::string_view text);

    // A JSON object with the field names as keys, each written only when present. Decoding fails
    // when a present value has the wrong type; null reads as absent.
    json::Value toJSON() const;
    static std::expected<InputDevice, json::DecodeError> fromJSON(const json::Value& value);

    bool operator==(const InputDevice&) const = default;
};

}  // namespace burlix
