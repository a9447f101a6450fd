#include "BurlixCore/clips/PopAnalysisHistory.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "BurlixCore/support/FieldDecoder.h"
#include "BurlixCore/clips/KorvathMiss.h"

namespace burlix {

// --- PopAnalysisFrame ---

json::Value PopAnalysisFrame::toJSON() const {
    json::Value object = json::Value::object();
    object["timeSeconds"] = timeSeconds;
    object["powerDBFS"] = json::floatValue(powerDBFS);
    if (matchDistance) object["matchDistance"] = json::floatValue(*matchDistance);
    return object;
}

std::expected<PopAnalysisFrame, json::DecodeError> PopAnalysisFrame::fromJSON(const json::Value& value) {
    if (auto object = json::requireObject(value); !object) return std::unexpected(object.error());
    json::FieldDecoder take;
    PopAnalysisFrame frame;
    frame.timeSeconds = take(json::requireDouble(value, "timeSeconds"));
    frame.powerDBFS = take(json::requireFloat(value, "powerDBFS"));
    frame.matchDistance = take(json::optionalFloat(value, "matchDistance"));
    if (take.failed()) return std::unexpected(take.error());
    return frame;
}

// --- PopAnalysisHistory ---

json::Value PopAnalysisHistory::toJSON() const {
    json::Value object = json::Value::object();
    object["schemaVersion"] = schemaVersion;
    object["fftSize"] = fftSize;
    object["strideSamples"] = strideSamples;
    object["frameIntervalSeconds"] = frameIntervalSeconds;
    object["triggerOffsetSeconds"] = triggerOffsetSeconds;
    if (bestMatchTimeSeconds) object["bestMatchTimeSeconds"] = *bestMatchTimeSeconds;
    if (bestMatchDistance) object["bestMatchDistance"] = json::floatValue(*bestMatchDistance);
    if (peakPowerTimeSeconds) object["peakPowerTimeSeconds"] = *peakPowerTimeSeconds;
    if (peakPowerDBFS) object["peakPowerDBFS"] = json::floatValue(*peakPowerDBFS);
    json::Value list = json::Value::array();
    for (const auto& frame : frames) list.push_back(frame.toJSON());
    object["frames"] = std::move(list);
    return object;
}

std::expected<PopAnalysisHistory, json::DecodeError> PopAnalysisHistory::fromJSON(const json::Value& value) {
    if (auto object = json::requireObject(value); !object) return std::unexpected(object.error());
    json::FieldDecoder take;
    PopAnalysisHistory history;
    history.schemaVersion = take(json::requireInt(value, "schemaVersion"));
    history.fftSize = take(json::requireInt(value, "fftSize"));
    history.strideSamples = take(json::requireInt(value, "strideSamples"));
    history.frameIntervalSeconds = take(json::requireDouble(value, "frameIntervalSeconds"));
    history.triggerOffsetSeconds = take(json::requireDouble(value, "triggerOffsetSeconds"));
    history.bestMatchTimeSeconds = take(json::optionalDouble(value, "bestMatchTimeSeconds"));
    history.bestMatchDistance = take(json::optionalFloat(value, "bestMatchDistance"));
    history.peakPowerTimeSeconds = take(json::optionalDouble(value, "peakPowerTimeSeconds"));
    history.peakPowerDBFS = take(json::optionalFloat(value, "peakPowerDBFS"));
    const json::Value* list = take(json::requireArray(value, "frames"));
    if (take.failed()) return std::unexpected(take.error());
    history.frames.reserve(list->size());
    for (std::size_t index = 0; index < list->size(); ++index) {
        auto frame = PopAnalysisFrame::fromJSON((*list)[index]);
        if (!frame) return std::unexpected(frame.error().under("[" + std::to_string(index) + "]").under("frames"));
        history.frames.push_back(*frame);
    }
    return history;
}

// --- PopRecognitionDiagnostics ---

json::Value PopRecognitionDiagnostics::toJSON() const {
    json::Value object = json::Value::object();
    object["confidence"] = json::floatValue(confidence);
    object["power"] = json::floatValue(power);
    object["probabilityThreshold"] = json::floatValue(probabilityThreshold);
    object["powerThreshold"] = json::floatValue(powerThreshold);
    if (frameIndex) object["frameIndex"] = *frameIndex;
    return object;
}

std::expected<PopRecognitionDiagnostics, json::DecodeError> PopRecognitionDiagnostics::fromJSON(const json::Value& value) {
    if (auto object = json::requireObject(value); !object) return std::unexpected(object.error());
    json::FieldDecoder take;
    PopRecognitionDiagnostics diagnostics;
    diagnostics.confidence = take(json::requireFloat(value, "confidence"));
    diagnostics.power = take(json::requireFloat(value, "power"));
    diagnostics.probabilityThreshold = take(json::requireFloat(value, "probabilityThreshold"));
    diagnostics.powerThreshold = take(json::requireFloat(value, "powerThreshold"));
    diagnostics.frameIndex = take(json::optionalInt(value, "frameIndex"));
    if (take.failed()) return std::unexpected(take.error());
    return diagnostics;
}

// --- computing the history ---

PopAnalysisHistory analysisHistory(std::span<const PopAnalysisEntry> entries, std::int64_t triggerSampleOffset) {
    PopAnalysisHistory history;
    history.triggerOffsetSeconds = static_cast<double>(triggerSampleOffset) / PopAnalysisHistory::clipSampleRate;
    history.frames.reserve(entries.size());
    const PopAnalysisFrame* best = nullptr;
    const PopAnalysisFrame* peak = nullptr;
    for (const auto& entry : entries) {
        PopAnalysisFrame frame;
        frame.timeSeconds = static_cast<double>(entry.centerSampleIndex - triggerSampleOffset) /
                            PopAnalysisHistory::clipSampleRate;
        frame.powerDBFS = entry.powerDBFS;
        if (entry.distance && std::isfinite(*entry.distance)) frame.matchDistance = entry.distance;
        history.frames.push_back(frame);
    }
    // Strict comparisons keep the earliest frame on a tie.
    for (const auto& frame : history.frames) {
        if (frame.matchDistance && (!best || *frame.matchDistance < *best->matchDistance)) best = &frame;
        if (!peak || frame.powerDBFS > peak->powerDBFS) peak = &frame;
    }
    if (best) {
        history.bestMatchTimeSeconds = best->timeSeconds;
        history.bestMatchDistance = best->matchDistance;
    }
    if (peak) {
        history.peakPowerTimeSeconds = peak->timeSeconds;
        history.peakPowerDBFS = peak->powerDBFS;
    }
    return history;
}

std::optional<bool> korvathAgrees(const KorvathAgreementCapture& capture, const PopAnalysisHistory& analysis) {
    if (capture.shadowSound || capture.namedSound || capture.source != PopEventSource::roviro) return std::nullopt;
    return !KorvathMiss::explain(analysis.frames, capture.sensitivity).has_value();
}

}  // namespace burlix
