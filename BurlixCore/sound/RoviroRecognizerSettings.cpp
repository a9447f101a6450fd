#include "BurlixCore/sound/RoviroRecognizerSettings.h"

#include <nlohmann/json.hpp>

#include "BurlixCore/support/FieldDecoder.h"

namespace burlix {

RoviroRecognizerSettings RoviroRecognizerSettings::defaults() { return RoviroRecognizerSettings{}; }

RoviroRecognizerSettings RoviroRecognizerSettings::defaults(RoviroModelChoice choice) {
    RoviroRecognizerSettings settings;
    if (choice != RoviroModelChoice::standard) {
        settings.popProbabilityThreshold = 0.98f;
        settings.cluckProbabilityThreshold = 0.965f;
        settings.cluckPowerThreshold = 150;
    }
    return settings;
}

json::Value RoviroRecognizerSettings::toJSON() const {
    json::Value object = json::Value::object();
    object["popProbabilityThreshold"] = json::floatValue(popProbabilityThreshold);
    object["popPowerThreshold"] = json::floatValue(popPowerThreshold);
    object["cluckProbabilityThreshold"] = json::floatValue(cluckProbabilityThreshold);
    object["cluckPowerThreshold"] = json::floatValue(cluckPowerThreshold);
    object["popCooldownSeconds"] = popCooldownSeconds;
    object["cluckCooldownSeconds"] = cluckCooldownSeconds;
    object["cluckSuppressesPopSeconds"] = cluckSuppressesPopSeconds;
    object["popSuppressesCluckSeconds"] = popSuppressesCluckSeconds;
    if (popTargetRecall) object["popTargetRecall"] = json::floatValue(*popTargetRecall);
    return object;
}

std::expected<RoviroRecognizerSettings, json::DecodeError> RoviroRecognizerSettings::fromJSON(
    const json::Value& value) {
    if (auto object = json::requireObject(value); !object) return std::unexpected(object.error());
    json::FieldDecoder take;
    RoviroRecognizerSettings settings;
    settings.popProbabilityThreshold = take(json::requireFloat(value, "popProbabilityThreshold"));
    settings.popPowerThreshold = take(json::requireFloat(value, "popPowerThreshold"));
    settings.cluckProbabilityThreshold = take(json::requireFloat(value, "cluckProbabilityThreshold"));
    settings.cluckPowerThreshold = take(json::requireFloat(value, "cluckPowerThreshold"));
    settings.popCooldownSeconds = take(json::requireDouble(value, "popCooldownSeconds"));
    settings.cluckCooldownSeconds = take(json::requireDouble(value, "cluckCooldownSeconds"));
    settings.cluckSuppressesPopSeconds = take(json::requireDouble(value, "cluckSuppressesPopSeconds"));
    settings.popSuppressesCluckSeconds = take(json::requireDouble(value, "popSuppressesCluckSeconds"));
    settings.popTargetRecall = take(json::optionalFloat(value, "popTargetRecall"));
    if (take.failed()) return std::unexpected(take.error());
    return settings;
}

}  // namespace burlix
