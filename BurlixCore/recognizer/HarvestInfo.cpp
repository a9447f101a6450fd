#include "BurlixCore/recognizer/HarvestInfo.h"

#include <nlohmann/json.hpp>

#include "BurlixCore/sound/CaptureNameAdmission.h"
#include "BurlixCore/support/FieldDecoder.h"

namespace burlix {
namespace {

bool isKnownRecorder(std::string_view recorder) {
    return recorder == "background" || recorder == "speech" || recorder == "quiet";
}

std::expected<HarvestInfo::Label, json::DecodeError> decodeLabel(const json::Value& value, const std::string& path) {
    if (auto object = json::requireObject(value, path); !object) return std::unexpected(object.error());
    json::FieldDecoder take;
    HarvestInfo::Label label;
    label.label = take(json::requireString(value, "label"));
    label.probability = take(json::requireFloat(value, "probability"));
    if (take.failed()) return std::unexpected(take.error().under(path));
    return label;
}

}  // namespace

json::Value HarvestInfo::toJSON() const {
    json::Value object = json::Value::object();
    object["recorder"] = recorder;
    object["confidence"] = json::floatValue(confidence);
    object["minimumConfidence"] = json::floatValue(minimumConfidence);
    object["power"] = json::floatValue(power);
    object["minimumPower"] = json::floatValue(minimumPower);
    json::Value labels = json::Value::array();
    for (const auto& entry : top) {
        labels.push_back(json::Value{{"label", entry.label}, {"probability", json::floatValue(entry.probability)}});
    }
    object["top"] = std::move(labels);
    if (trigger) object["trigger"] = *trigger;
    if (durationSeconds) object["durationSeconds"] = *durationSeconds;
    if (bestOffsetSeconds) object["bestOffsetSeconds"] = *bestOffsetSeconds;
    if (quietBoost) object["quietBoost"] = quietBoost->toJSON();
    return object;
}

std::expected<HarvestInfo, json::DecodeError> HarvestInfo::fromJSON(const json::Value& value) {
    if (auto object = json::requireObject(value); !object) return std::unexpected(object.error());
    json::FieldDecoder take;
    HarvestInfo info;

    info.recorder = take(json::requireString(value, "recorder"));
    if (take.failed()) return std::unexpected(take.error());
    if (!isKnownRecorder(info.recorder)) return std::unexpected(json::DecodeError{"recorder", "unknown recorder"});

    if (const auto* entries = take(json::optionalArray(value, "top"))) {
        for (std::size_t i = 0; i < entries->size(); ++i) {
            auto entry = take(decodeLabel((*entries)[i], "top[" + std::to_string(i) + "]"));
            if (CaptureNameAdmission::sound(entry.label)) info.top.push_back(std::move(entry));
        }
    }
    info.confidence = take(json::requireFloat(value, "confidence"));
    info.minimumConfidence = take(json::requireFloat(value, "minimumConfidence"));
    info.power = take(json::requireFloat(value, "power"));
    info.minimumPower = take(json::requireFloat(value, "minimumPower"));
    info.trigger = take(json::optionalString(value, "trigger"));
    if (info.trigger && !CaptureNameAdmission::sound(*info.trigger)) info.trigger.reset();
    info.durationSeconds = take(json::optionalDouble(value, "durationSeconds"));
    info.bestOffsetSeconds = take(json::optionalDouble(value, "bestOffsetSeconds"));
    if (const auto* hit = take(json::optionalObjectMember(value, "quietBoost"))) {
        auto decoded = QuietHit::fromJSON(*hit);
        if (!decoded) {
            take.fail(decoded.error().under("quietBoost"));
        } else if (CaptureNameAdmission::sound(decoded->label)) {
            info.quietBoost = std::move(*decoded);
        }
    }
    if (take.failed()) return std::unexpected(take.error());
    return info;
}

}  // namespace burlix
