#include "BurlixCore/recognizer/BlockedCaptureInfo.h"

#include <nlohmann/json.hpp>

#include "BurlixCore/support/FieldDecoder.h"

namespace burlix {

BlockedCaptureInfo BlockedCaptureInfo::fromNearMiss(const RoviroBlockedNearMiss& nearMiss) {
    return BlockedCaptureInfo{
        .category = std::string(rawValue(nearMiss.category())),
        .blocker = nearMiss.blocker.rawValue(),
        .blockerConfidence = nearMiss.blockerConfidence,
        .gapSeconds = static_cast<double>(nearMiss.gapFrames) * 240.0 / 16000.0,
        .confidence = nearMiss.confidence,
        .power = nearMiss.power,
    };
}

BlockedCaptureInfo BlockedCaptureInfo::guardBlocked(BlockedCaptureCategory category, std::string reason,
                                                    float confidence, float power) {
    return BlockedCaptureInfo{
        .category = std::string(rawValue(category)),
        .blocker = std::move(reason),
        .blockerConfidence = std::nullopt,
        .gapSeconds = 0,
        .confidence = confidence,
        .power = power,
    };
}

json::Value BlockedCaptureInfo::toJSON() const {
    json::Value object = json::Value::object();
    object["category"] = category;
    object["blocker"] = blocker;
    if (blockerConfidence) object["blockerConfidence"] = json::floatValue(*blockerConfidence);
    object["gapSeconds"] = gapSeconds;
    object["confidence"] = json::floatValue(confidence);
    object["power"] = json::floatValue(power);
    return object;
}

std::expected<BlockedCaptureInfo, json::DecodeError> BlockedCaptureInfo::fromJSON(const json::Value& value) {
    if (auto object = json::requireObject(value); !object) return std::unexpected(object.error());
    json::FieldDecoder take;
    BlockedCaptureInfo info;
    info.category = take(json::requireString(value, "category"));
    info.blocker = take(json::requireString(value, "blocker"));
    info.blockerConfidence = take(json::optionalFloat(value, "blockerConfidence"));
    info.gapSeconds = take(json::requireDouble(value, "gapSeconds"));
    info.confidence = take(json::requireFloat(value, "confidence"));
    info.power = take(json::requireFloat(value, "power"));
    if (take.failed()) return std::unexpected(take.error());
    return info;
}

}  // namespace burlix
