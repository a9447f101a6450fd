#include "BurlixCore/recognizer/PopEvidence.h"

#include <nlohmann/json.hpp>

#include "BurlixCore/support/FieldDecoder.h"

namespace burlix {

json::Value PopEvidence::toJSON() const {
    json::Value object = json::Value::object();
    object["frameIndex"] = frameIndex;
    object["probability"] = json::floatValue(probability);
    object["power"] = json::floatValue(power);
    object["reasons"] = reasons.toJSON();
    return object;
}

std::expected<PopEvidence, json::DecodeError> PopEvidence::fromJSON(const json::Value& value) {
    if (auto object = json::requireObject(value); !object) return std::unexpected(object.error());
    json::FieldDecoder take;
    PopEvidence evidence;
    evidence.frameIndex = take(json::requireInt(value, "frameIndex"));
    evidence.probability = take(json::requireFloat(value, "probability"));
    evidence.power = take(json::requireFloat(value, "power"));
    if (!value.contains("reasons")) {
        take.fail({"reasons", "missing"});
    } else {
        evidence.reasons = take(PopHoldReasons::fromJSON(value.at("reasons"), "reasons"));
    }
    if (take.failed()) return std::unexpected(take.error());
    return evidence;
}

}  // namespace burlix
