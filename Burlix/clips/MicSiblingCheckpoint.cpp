#include "Burlix/clips/MicSiblingCheckpoint.h"

#include <nlohmann/json.hpp>

#include "BurlixCore/clips/ClipMetadataCoding.h"
#include "BurlixCore/support/FieldDecoder.h"

namespace burlix {

json::Value MicSiblingCheckpoint::toJSON() const {
    json::Value object = json::Value::object();
    object["id"] = id.uuidString();
    object["device"] = device.toJSON();
    object["sampleRate"] = sampleRate;
    object["pcm"] = pcm;
    object["incomplete"] = incomplete;
    return object;
}

std::expected<MicSiblingCheckpoint, json::DecodeError> MicSiblingCheckpoint::fromJSON(const json::Value& value) {
    if (auto object = json::requireObject(value); !object) return std::unexpected(object.error());
    json::FieldDecoder take;
    MicSiblingCheckpoint checkpoint;
    auto id = take(ClipMetadataCoding::optionalUuid(value, "id"));
    if (!take.failed() && !id) take.fail({"id", "missing"});
    if (id) checkpoint.id = *id;
    checkpoint.device = take(ClipMetadataCoding::requireRecord<InputDevice>(value, "device"));
    checkpoint.sampleRate = take(json::requireDouble(value, "sampleRate"));
    checkpoint.pcm = take(json::requireString(value, "pcm"));
    checkpoint.incomplete = take(json::requireBool(value, "incomplete"));
    if (take.failed()) return std::unexpected(take.error());
    return checkpoint;
}

}  // namespace burlix
