#include "BurlixCore/recognizer/PopDetectorSettings.h"

#include <nlohmann/json.hpp>

#include "BurlixCore/support/FieldDecoder.h"

namespace burlix {

PopDetectorSettings::PopDetectorSettings(float sensitivityValue, double cooldown, double lowCutoff,
                                         std::int64_t shiftDown, std::int64_t shiftUp, float silenceFloor,
                                         double humFilter)
    : sensitivity(sensitivityValue),
      cooldownSeconds(cooldown),
      lowCutoffHz(lowCutoff),
      maxShiftDown(shiftDown),
      maxShiftUp(shiftUp),
      silenceFloorDBFS(silenceFloor),
      humFilterHz(humFilter) {}

json::Value PopDetectorSettings::toJSON() const {
    json::Value object = json::Value::object();
    object["sensitivity"] = json::floatValue(sensitivity);
    object["cooldownSeconds"] = cooldownSeconds;
    object["lowCutoffHz"] = lowCutoffHz;
    object["maxShiftDown"] = maxShiftDown;
    object["maxShiftUp"] = maxShiftUp;
    object["silenceFloorDBFS"] = json::floatValue(silenceFloorDBFS);
    object["humFilterHz"] = humFilterHz;
    object["roviroVetoThreshold"] = json::floatValue(roviroVetoThreshold);
    return object;
}

std::expected<PopDetectorSettings, json::DecodeError> PopDetectorSettings::fromJSON(const json::Value& value) {
    if (auto object = json::requireObject(value); !object) return std::unexpected(object.error());
    json::FieldDecoder take;
    PopDetectorSettings settings;
    settings.sensitivity = take(json::requireFloat(value, "sensitivity"));
    settings.cooldownSeconds = take(json::requireDouble(value, "cooldownSeconds"));
    settings.lowCutoffHz = take(json::requireDouble(value, "lowCutoffHz"));
    settings.maxShiftDown = take(json::requireInt(value, "maxShiftDown"));
    settings.maxShiftUp = take(json::requireInt(value, "maxShiftUp"));
    const auto silenceFloor = take(json::optionalFloat(value, "silenceFloorDBFS"));
    const auto humFilter = take(json::optionalDouble(value, "humFilterHz"));
    const auto veto = take(json::optionalFloat(value, "roviroVetoThreshold"));
    if (take.failed()) return std::unexpected(take.error());
    if (silenceFloor) settings.silenceFloorDBFS = *silenceFloor;
    if (humFilter) settings.humFilterHz = *humFilter;
    if (veto) settings.roviroVetoThreshold = *veto;
    return settings;
}

}  // namespace burlix
