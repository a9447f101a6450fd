#include "BurlixCore/clips/InputDevice.h"

#include <nlohmann/json.hpp>

#include "BurlixCore/sound/CaptureNameAdmission.h"
#include "BurlixCore/support/FieldDecoder.h"
#include "Platform/Digest.h"

namespace burlix {

InputDevice::PublicIdentity InputDevice::publicIdentity() const {
    PublicIdentity identity;
    identity.name = name && CaptureNameAdmission::displayName(*name) ? *name : "Microphone";
    if (uid) identity.identifier = publicIdentifier(*uid);
    return identity;
}

std::string InputDevice::publicIdentifier(std::string_view text) {
    const auto digest = Digest::sha256(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    return "device-" + Digest::hex(std::span(digest.data(), 12));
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
