#include "BurlixCore/clips/SequenceClipRecord.h"

#include <nlohmann/json.hpp>

#include "BurlixCore/support/FieldDecoder.h"

namespace burlix {
json::Value SequenceClipCall::toJSON() const {
    json::Value object = json::Value::object();
    object["position"] = position;
    if (detectedAt) object["detectedAt"] = ClipMetadataCoding::dateValue(*detectedAt);
    object["detectedAtSeconds"] = detectedAtSeconds;
    object["offsetSeconds"] = offsetSeconds;
    object["captured"] = captured;
    if (detectionID) object["detectionID"] = detectionID->uuidString();
    if (confidence) object["confidence"] = json::floatValue(*confidence);
    if (powerDBFS) object["powerDBFS"] = json::floatValue(*powerDBFS);
    if (power) object["power"] = json::floatValue(*power);
    if (recognition) object["recognition"] = recognition->toJSON();
    if (model) object["model"] = *model;
    if (modelName) object["modelName"] = *modelName;
    if (detector) object["detector"] = *detector;
    return object;
}

std::expected<SequenceClipCall, json::DecodeError> SequenceClipCall::fromJSON(const json::Value& value) {
    if (auto object = json::requireObject(value); !object) return std::unexpected(object.error());
    json::FieldDecoder take;
    SequenceClipCall call;
    call.position = take(json::requireInt(value, "position"));
    call.detectedAt = take(ClipMetadataCoding::optionalDate(value, "detectedAt"));
    call.detectedAtSeconds = take(json::requireDouble(value, "detectedAtSeconds"));
    call.offsetSeconds = take(json::requireDouble(value, "offsetSeconds"));
    call.captured = take(json::requireBool(value, "captured"));
    call.detectionID = take(ClipMetadataCoding::optionalUuid(value, "detectionID"));
    call.confidence = take(json::optionalFloat(value, "confidence"));
    call.powerDBFS = take(json::optionalFloat(value, "powerDBFS"));
    call.power = take(json::optionalFloat(value, "power"));
    call.recognition = take(ClipMetadataCoding::optionalRecord<ClipMetadataCoding::RawObject>(value, "recognition"));
    call.model = take(json::optionalString(value, "model"));
    call.modelName = take(json::optionalString(value, "modelName"));
    call.detector = take(json::optionalString(value, "detector"));
    if (take.failed()) return std::unexpected(take.error());
    return call;
}

json::Value SequenceClipRecord::toJSON() const {
    json::Value object = json::Value::object();
    if (position) object["position"] = *position;
    if (of) object["of"] = *of;
    if (outcome) object["outcome"] = *outcome;
    if (gap) object["gap"] = *gap;
    if (window) object["window"] = *window;
    if (calls) {
        json::Value list = json::Value::array();
        for (const SequenceClipCall& call : *calls) list.push_back(call.toJSON());
        object["calls"] = std::move(list);
    }
    return object;
}

std::expected<SequenceClipRecord, json::DecodeError> SequenceClipRecord::fromJSON(const json::Value& value) {
    if (auto object = json::requireObject(value); !object) return std::unexpected(object.error());
    json::FieldDecoder take;
    SequenceClipRecord record;
    record.position = take(json::optionalInt(value, "position"));
    record.of = take(json::optionalInt(value, "of"));
    record.outcome = take(json::optionalString(value, "outcome"));
    record.gap = take(json::optionalDouble(value, "gap"));
    record.window = take(json::optionalDouble(value, "window"));
    const json::Value* list = take(json::optionalArray(value, "calls"));
    if (take.failed()) return std::unexpected(take.error());
    if (list) {
        record.calls.emplace();
        std::size_t index = 0;
        for (const json::Value& element : *list) {
            auto call = SequenceClipCall::fromJSON(element);
            if (!call) return std::unexpected(call.error().under("[" + std::to_string(index) + "]").under("calls"));
            record.calls->push_back(std::move(*call));
            ++index;
        }
    }
    return record;
}

}  // namespace burlix
