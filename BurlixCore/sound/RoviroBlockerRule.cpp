#include "BurlixCore/sound/RoviroBlockerRule.h"

#include <nlohmann/json.hpp>

#include "BurlixCore/support/FieldDecoder.h"

namespace burlix {

json::Value RoviroBlockerRule::toJSON() const {
    json::Value object = json::Value::object();
    if (confidence) object["confidence"] = json::floatValue(*confidence);
    if (power) object["power"] = json::floatValue(*power);
    if (durationSeconds) object["durationSeconds"] = json::floatValue(*durationSeconds);
    if (recognitionHold) object["recognitionHold"] = *recognitionHold;
    return object;
}

std::expected<RoviroBlockerRule, json::DecodeError> RoviroBlockerRule::fromJSON(const json::Value& value) {
    if (auto object = json::requireObject(value); !object) return std::unexpected(object.error());
    json::FieldDecoder take;
    RoviroBlockerRule rule;
    rule.confidence = take(json::optionalFloat(value, "confidence"));
    rule.power = take(json::optionalFloat(value, "power"));
    rule.durationSeconds = take(json::optionalFloat(value, "durationSeconds"));
    rule.recognitionHold = take(json::optionalBool(value, "recognitionHold"));
    if (take.failed()) return std::unexpected(take.error());
    return rule;
}

}  // namespace burlix
