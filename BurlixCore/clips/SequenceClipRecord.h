#pragma once
// SequenceClipRecord: the call sequence that a clip stands for, filled when the pipeline merges
// the calls of a sequence into one clip, with one SequenceClipCall per call.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "BurlixCore/clips/ClipMetadataCoding.h"
#include "Platform/Json.h"
#include "Platform/Uuid.h"

namespace burlix {

struct SequenceClipCall {
    std::int64_t position = 0;
    std::optional<std::chrono::system_clock::time_point> detectedAt;
    double detectedAtSeconds = 0;
    double offsetSeconds = 0;
    bool captured = false;  // whether this call's audio is in the clip
    std::optional<Uuid> detectionID;
    std::optional<float> confidence;
    std::optional<float> powerDBFS;
    std::optional<float> power;
    // The native recogniser's figures for the call, carried unchanged.
    std::optional<ClipMetadataCoding::RawObject> recognition;
    std::optional<std::string> model;
    std::optional<std::string> modelName;
    std::optional<std::string> detector;

    // Keys are the field names; "position", "detectedAtSeconds", "offsetSeconds" and "captured"
    // are required, the others written only when present.
    json::Value toJSON() const;
    static std::expected<SequenceClipCall, json::DecodeError> fromJSON(const json::Value& value);

    bool operator==(const SequenceClipCall&) const = default;
};

struct SequenceClipRecord {
    std::optional<std::int64_t> position;
    std::optional<std::int64_t> of;
    std::optional<std::string> outcome;
    std::optional<double> gap;
    std::optional<double> window;
    std::optional<std::vector<SequenceClipCall>> calls;

    // Keys are the field names, each written only when present.
    json::Value toJSON() const;
    static std::expected<SequenceClipRecord, json::DecodeError> fromJSON(const json::Value& value);

    bool operator==(const SequenceClipRecord&) const = default;
};

}  // namespace burlix
