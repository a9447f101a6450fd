#pragma once
// InputDevice: the description of one input device as recorded with clips (the microphone of a
// capture, the device of a sibling clip). Every field is optional.
//
// Device names and unique identifiers can reveal the user's hardware, so what leaves the machine
// (clip comments, logs, replies) is the public identity: the name only when the display-name
// admission accepts it, else "Microphone", and a hash of the unique identifier, never the
// identifier itself.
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

    // What may leave the machine about a device. JSON keys "name" (always) and "identifier"
    // (only when present).
    struct PublicIdentity {
        std::string name;
        std::optional<std::string> identifier;

        json::Value toJSON() const;
        static std::expected<PublicIdentity, json::DecodeError> fromJSON(const json::Value& value);

        bool operator==(const PublicIdentity&) const = default;
    };

    // The name shown when a device's own name may not be.
    static constexpr std::string_view fallbackName = "Microphone";

    // `publicIdentity(name, uid, "Microphone")`.
    PublicIdentity publicIdentity() const;
    // The given name when present and admitted, else `fallback`; the public identifier of `uid`,
    // none without one.
    static PublicIdentity publicIdentity(const std::optional<std::string>& name, const std::optional<std::string>& uid,
                                         std::string_view fallback);
    // The given name when present and admitted, else `fallback` (the admission is not asked about
    // an absent name).
    static std::string publicName(const std::optional<std::string>& name, std::string_view fallback);
    // "device-" and the first 12 bytes of the SHA-256 of `text` as 24 lower-case hexadecimal
    // digits: stable across runs and machines, and not reversible.
    static std::string publicIdentifier(std::string_view text);
    // A text under which a device can be matched without revealing a refused name: the name when
    // admitted (or exactly "Microphone"), else its public identifier.
    static std::string publicMatchingName(std::string_view name);

    // A JSON object with the field names as keys, each written only when present. Decoding fails
    // when a present value has the wrong type; null reads as absent.
    json::Value toJSON() const;
    static std::expected<InputDevice, json::DecodeError> fromJSON(const json::Value& value);

    bool operator==(const InputDevice&) const = default;
};

}  // namespace burlix
