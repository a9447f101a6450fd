#include "Burlix/review/PendingVerdictsStore.h"

#include <nlohmann/json.hpp>

#include "Burlix/review/ReviewRecordReader.h"

namespace burlix {

json::Value PendingVerdictsStore::Operation::toJSON() const {
    json::Value object = json::Value::object();
    object["id"] = id.uuidString();
    object["sound"] = sound;
    object["detectedAt"] = referenceDateSeconds(detectedAt);
    object["model"] = model;
    if (confidence) object["confidence"] = json::floatValue(*confidence);
    object["verdict"] = std::string(rawValue(verdict));
    object["requestedAt"] = referenceDateSeconds(requestedAt);
    if (expectedVerdict) object["expectedVerdict"] = std::string(rawValue(*expectedVerdict));
    if (modelName) object["modelName"] = *modelName;
    if (detectionID) object["detectionID"] = detectionID->uuidString();
    if (detectedAtSeconds) object["detectedAtSeconds"] = *detectedAtSeconds;
    if (clipReference) object["clipReference"] = clipReference->toJSON();
    return object;
}

std::expected<PendingVerdictsStore::Operation, json::DecodeError> PendingVerdictsStore::Operation::fromJSON(
    const json::Value& value) {
    ReviewRecordReader reader(value);
    Operation operation;
    operation.id = reader.uuid("id");
    operation.sound = reader.string("sound");
    operation.detectedAt = reader.referenceDate("detectedAt");
    operation.model = reader.string("model");
    operation.confidence = reader.optionalFloat("confidence");
    if (reader.ok()) {
        if (auto verdict = requireRawValue<DetectionVerdict>(value, "verdict")) {
            operation.verdict = *verdict;
        } else {
            reader.fail(verdict.error());
        }
    }
    operation.requestedAt = reader.referenceDate("requestedAt");
    if (auto expected = reader.optionalString("expectedVerdict")) {
        operation.expectedVerdict = fromRawValue<DetectionVerdict>(*expected);
        if (!operation.expectedVerdict) reader.fail(json::DecodeError{"expectedVerdict", "not a verdict"});
    }
    operation.modelName = reader.optionalString("modelName");
    operation.detectionID = reader.optionalUuid("detectionID");
    operation.detectedAtSeconds = reader.optionalDouble("detectedAtSeconds");
    operation.clipReference = reader.optionalClipReference("clipReference");
    if (!reader.ok()) return std::unexpected(*reader.error());
    return operation;
}

}  // namespace burlix
