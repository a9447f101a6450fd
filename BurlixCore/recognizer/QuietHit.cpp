#include "BurlixCore/recognizer/QuietHit.h"

#include <array>

#include <nlohmann/json.hpp>

#include "BurlixCore/support/FieldDecoder.h"
#include "BurlixCore/recognizer/HarvestInfo.h"

namespace burlix {
namespace {

constexpr std::array<QuietHit::Band, 3> kAllBands{QuietHit::Band::boosted, QuietHit::Band::belowGate,
                                                  QuietHit::Band::belowFloor};

}  // namespace

std::string_view rawValue(QuietHit::Band band) {
    switch (band) {
        case QuietHit::Band::boosted: return "boosted";
        case QuietHit::Band::belowGate: return "belowGate";
        case QuietHit::Band::belowFloor: return "belowFloor";
    }
    return {};
}

template <>
std::span<const QuietHit::Band> allCases<QuietHit::Band>() {
    return kAllBands;
}

template <>
std::optional<QuietHit::Band> fromRawValue<QuietHit::Band>(std::string_view text) {
    return findRawValue<QuietHit::Band>(text);
}

HarvestInfo QuietHit::harvestInfo() const {
    HarvestInfo info{
        .recorder = "quiet",
        .confidence = score,
        .minimumConfidence = cutoff,
        .power = power,
        .minimumPower = floor,
        .top = {HarvestInfo::Label{label, score}},
        .trigger = label,
        .durationSeconds = durationSeconds,
        .bestOffsetSeconds = bestOffsetSeconds,
        .scores = std::nullopt,
        .quietBoost = *this,
    };
    return info;
}

json::Value QuietHit::toJSON() const {
    json::Value object = json::Value::object();
    object["frameIndex"] = frameIndex;
    object["band"] = std::string(rawValue(band));
    object["label"] = label;
    object["score"] = json::floatValue(score);
    if (unboostedScore) object["unboostedScore"] = json::floatValue(*unboostedScore);
    object["cutoff"] = json::floatValue(cutoff);
    object["powerGate"] = json::floatValue(powerGate);
    object["power"] = json::floatValue(power);
    object["boostDB"] = json::floatValue(boostDB);
    object["floor"] = json::floatValue(floor);
    object["targetPower"] = json::floatValue(targetPower);
    object["durationSeconds"] = durationSeconds;
    object["bestOffsetSeconds"] = bestOffsetSeconds;
    return object;
}

std::expected<QuietHit, json::DecodeError> QuietHit::fromJSON(const json::Value& value) {
    if (auto object = json::requireObject(value); !object) return std::unexpected(object.error());
    json::FieldDecoder take;
    QuietHit hit;
    hit.frameIndex = take(json::requireInt(value, "frameIndex"));
    hit.band = take(requireRawValue<Band>(value, "band"));
    hit.label = take(json::requireString(value, "label"));
    hit.score = take(json::requireFloat(value, "score"));
    hit.unboostedScore = take(json::optionalFloat(value, "unboostedScore"));
    hit.cutoff = take(json::requireFloat(value, "cutoff"));
    hit.powerGate = take(json::requireFloat(value, "powerGate"));
    hit.power = take(json::requireFloat(value, "power"));
    hit.boostDB = take(json::requireFloat(value, "boostDB"));
    hit.floor = take(json::requireFloat(value, "floor"));
    hit.targetPower = take(json::requireFloat(value, "targetPower"));
    hit.durationSeconds = take(json::requireDouble(value, "durationSeconds"));
    hit.bestOffsetSeconds = take(json::requireDouble(value, "bestOffsetSeconds"));
    if (take.failed()) return std::unexpected(take.error());
    return hit;
}

}  // namespace burlix
