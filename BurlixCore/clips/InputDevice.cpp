#include "BurlixCore/clips/InputDevice.h"

#include <nlohmann/json.hpp>
#include <span>

#include "BurlixCore/sound/CaptureNameAdmission.h"
#include "BurlixCore/support/FieldDecoder.h"
#include "Platform/Digest.h"

namespace burlix {

InputDevice::PublicIdentity InputDevice::publicIdentity() const { return publicIdentity(name, uid, fallbackName); }

InputDevice::PublicIdentity InputDevice::publicIdentity(const std::optional<std::string>& name,
                                                        const std::optional<std::string>& uid,
                                                        std::string_view fallback) {
    PublicIdentity identity{publicName(name, fallback), std::nullopt};
    if (uid) identity.identifier = publicIdentifier(*uid);
    return identity;
}

std::string InputDevice::publicName(const std::optional<std::string>& name, std::string_view fallback) {
    if (name && CaptureNameAdmission::displayName(*name)) return *name;
    return std::string(fallback);
}

std::string InputDevice::publicIdentifier(std::string_view text) {
    const auto digest = Digest::sha256(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    return "device-" + Digest::hex(std::span<const std::uint8_t>(digest.data(), 12));
}

std::string InputDevice::publicMatchingName(std::string_view name) {
    if (name == fallbackName || CaptureNameAdmission::displayName(name)) return std::string(name);
    return publicIdentifier(name);
}

json::Value InputDevice::PublicIdentity::toJSON() const {
    json::Value object = json::Value::object();
    object["name"] = name;
    if (identifier) object["identifier"] = *identifier;
    return object;
}

std::expected<InputDevice::PublicIdentity, json::DecodeError> InputDevice::PublicIdentity::fromJSON(
    const json::Value& value) {
    if (auto object = json::requireObject(value); !object) return std::unexpected(object.error());
    json::FieldDecoder take;
    PublicIdentity identity;
    identity.name = take(json::requireString(value, "name"));
    identity.identifier = take(json::optionalString(value, "identifier"));
    if (take.failed()) return std::unexpected(take.error());
    return identity;
}

json::Value InputDevice::toJSON() const {
    json::Value object = json::Value::object();
    auto put = [&](const char* key, const auto& value) {
        if (value) object[key] = *value;
    };
    put("name", name);
    put("manufacturer", manufacturer);
    put("model", model);
    put("transport", transport);
    put("uid", uid);
    put("portName", portName);
    put("portType", portType);
    put("dataSourceID", dataSourceID);
    put("dataSource", dataSource);
    return object;
}

std::expected<InputDevice, json::DecodeError> InputDevice::fromJSON(const json::Value& value) {
    if (auto object = json::requireObject(value); !object) return std::unexpected(object.error());
    json::FieldDecoder take;
    InputDevice device;
    device.name = take(json::optionalString(value, "name"));
    device.manufacturer = take(json::optionalString(value, "manufacturer"));
    device.model = take(json::optionalString(value, "model"));
    device.transport = take(json::optionalString(value, "transport"));
    device.uid = take(json::optionalString(value, "uid"));
    device.portName = take(json::optionalString(value, "portName"));
    device.portType = take(json::optionalString(value, "portType"));
    device.dataSourceID = take(json::optionalInt(value, "dataSourceID"));
    device.dataSource = take(json::optionalString(value, "dataSource"));
    if (take.failed()) return std::unexpected(take.error());
    return device;
}

}  // namespace burlix
