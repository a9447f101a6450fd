#include "BurlixCore/clips/SavedPopMetadata.h"

#include <cmath>

#include <fmt/printf.h>
#include <nlohmann/json.hpp>

#include "BurlixCore/support/FieldDecoder.h"
#include "Platform/Clock.h"

namespace burlix {
namespace {

using ClipMetadataCoding::optionalRecord;
using ClipMetadataCoding::RawObject;
using ClipMetadataCoding::requireRecord;

}  // namespace

// --- ShadowSoundCapture ---

json::Value ShadowSoundCapture::toJSON() const {
    return json::Value{{"model", model}, {"cardDigest", cardDigest}, {"component", component}};
}

std::expected<ShadowSoundCapture, json::DecodeError> ShadowSoundCapture::fromJSON(const json::Value& value) {
    if (auto object = json::requireObject(value); !object) return std::unexpected(object.error());
    json::FieldDecoder take;
    ShadowSoundCapture capture;
    capture.model = take(json::requireString(value, "model"));
    capture.cardDigest = take(json::requireString(value, "cardDigest"));
    capture.component = take(json::requireBool(value, "component"));
    if (take.failed()) return std::unexpected(take.error());
    return capture;
}

// --- PairedRoviroInfo ---

std::string PairedRoviroInfo::summary() const {
    std::string text = confidence ? fmt::sprintf("Roviro %.1f%%", static_cast<double>(*confidence * 100))
                                  : std::string("Roviro paired");
    if (held) text += ", " + *held;
    return text;
}

json::Value PairedRoviroInfo::toJSON() const {
    json::Value object = json::Value::object();
    if (confidence) object["confidence"] = json::floatValue(*confidence);
    if (power) object["power"] = json::floatValue(*power);
    if (model) object["model"] = *model;
    if (held) object["held"] = *held;
    object["summary"] = summary();
    return object;
}

std::expected<PairedRoviroInfo, json::DecodeError> PairedRoviroInfo::fromJSON(const json::Value& value) {
    if (auto object = json::requireObject(value); !object) return std::unexpected(object.error());
    json::FieldDecoder take;
    PairedRoviroInfo info;
    info.confidence = take(json::optionalFloat(value, "confidence"));
    info.power = take(json::optionalFloat(value, "power"));
    info.model = take(json::optionalString(value, "model"));
    info.held = take(json::optionalString(value, "held"));
    if (take.failed()) return std::unexpected(take.error());
    return info;
}

// --- SavedPopMetadata ---

double SavedPopMetadata::millisecondSeconds(Date date) {
    const double milliseconds = unixSeconds(date) * 1000;
    return std::trunc(milliseconds + std::copysign(0.49999999999999994, milliseconds)) / 1000;
}

std::expected<json::Value, json::WriteError> SavedPopMetadata::toJSON() const {
    json::Value object = json::Value::object();
    auto put = [&](const char* key, const auto& value) {
        if (value) object[key] = *value;
    };
    auto putFloat = [&](const char* key, const std::optional<float>& value) {
        if (value) object[key] = json::floatValue(*value);
    };
    auto putRecord = [&](const char* key, const auto& value) {
        if (value) object[key] = value->toJSON();
    };

    object["schemaVersion"] = schemaVersion;
    object["detectedAt"] = ClipMetadataCoding::dateValue(detectedAt);
    object["source"] = source;
    object["detector"] = detector;
    putRecord("recognition", recognition);
    putFloat("distance", distance);
    putFloat("powerDBFS", powerDBFS);
    object["sampleRate"] = sampleRate;
    object["preTriggerSeconds"] = preTriggerSeconds;
    object["postTriggerSeconds"] = postTriggerSeconds;
    object["settings"] = settings.toJSON();
    object["analysis"] = analysis.toJSON();
    put("sound", sound);
    put("model", model);
    put("modelName", modelName);
    putFloat("confidence", confidence);
    put("detectedAtSeconds", detectedAtSeconds);
    put("inputSampleRate", inputSampleRate);
    putRecord("inputDevice", inputDevice);
    if (detectionID) object["detectionID"] = detectionID->uuidString();
    putRecord("korvathMiss", korvathMiss);
    putRecord("blocked", blocked);
    putRecord("dropout", dropout);
    putRecord("harvest", harvest);
    putRecord("pairedRoviro", pairedRoviro);
    putRecord("sequence", sequence);
    put("shadowOnly", shadowOnly);
    put("shadowModel", shadowModel);
    put("shadowCardDigest", shadowCardDigest);
    put("shadowComponent", shadowComponent);
    put("outcome", outcome);
    put("audioSHA256", audioSHA256);
    put("node", node);
    put("audioOnset", audioOnset);
    put("audioStart", audioStart);
    put("audioEnd", audioEnd);
    putRecord("scores", scores);
    put("appVersion", appVersion);
    put("appGitCommit", appGitCommit);
    put("appChangeID", appChangeID);
    put("appBaseCommit", appBaseCommit);
    put("appBaseDistance", appBaseDistance);
    put("appDirty", appDirty);
    put("appBuiltAt", appBuiltAt);

    // The writer is the judge of what JSON can hold: a non-finite number anywhere fails here,
    // with the key path, instead of turning into null later.
    if (auto checked = json::compact(object); !checked) return std::unexpected(checked.error());
    return object;
}

std::expected<SavedPopMetadata, json::DecodeError> SavedPopMetadata::fromJSON(const json::Value& value) {
    if (auto object = json::requireObject(value); !object) return std::unexpected(object.error());
    json::FieldDecoder take;
    SavedPopMetadata record;
    record.schemaVersion = take(json::requireInt(value, "schemaVersion"));
    record.detectedAt = take(ClipMetadataCoding::requireDate(value, "detectedAt"));
    record.source = take(json::requireString(value, "source"));
    record.detector = take(json::requireString(value, "detector"));
    record.recognition = take(optionalRecord<PopRecognitionDiagnostics>(value, "recognition"));
    record.distance = take(json::optionalFloat(value, "distance"));
    record.powerDBFS = take(json::optionalFloat(value, "powerDBFS"));
    record.sampleRate = take(json::requireDouble(value, "sampleRate"));
    record.preTriggerSeconds = take(json::requireDouble(value, "preTriggerSeconds"));
    record.postTriggerSeconds = take(json::requireDouble(value, "postTriggerSeconds"));
    record.settings = take(requireRecord<PopDetectorSettings>(value, "settings"));
    record.analysis = take(requireRecord<PopAnalysisHistory>(value, "analysis"));
    record.sound = take(json::optionalString(value, "sound"));
    record.model = take(json::optionalString(value, "model"));
    record.modelName = take(json::optionalString(value, "modelName"));
    record.confidence = take(json::optionalFloat(value, "confidence"));
    record.detectedAtSeconds = take(json::optionalDouble(value, "detectedAtSeconds"));
    record.inputSampleRate = take(json::optionalDouble(value, "inputSampleRate"));
    record.inputDevice = take(optionalRecord<InputDevice>(value, "inputDevice"));
    record.detectionID = take(ClipMetadataCoding::optionalUuid(value, "detectionID"));
    record.korvathMiss = take(optionalRecord<KorvathMiss>(value, "korvathMiss"));
    record.blocked = take(optionalRecord<BlockedCaptureInfo>(value, "blocked"));
    record.dropout = take(optionalRecord<SpeechDropoutInfo>(value, "dropout"));
    record.harvest = take(optionalRecord<HarvestInfo>(value, "harvest"));
    record.pairedRoviro = take(optionalRecord<PairedRoviroInfo>(value, "pairedRoviro"));
    record.sequence = take(optionalRecord<SequenceClipRecord>(value, "sequence"));
    record.shadowOnly = take(json::optionalBool(value, "shadowOnly"));
    record.shadowModel = take(json::optionalString(value, "shadowModel"));
    record.shadowCardDigest = take(json::optionalString(value, "shadowCardDigest"));
    record.shadowComponent = take(json::optionalBool(value, "shadowComponent"));
    record.outcome = take(json::optionalString(value, "outcome"));
    record.audioSHA256 = take(json::optionalString(value, "audioSHA256"));
    record.node = take(json::optionalString(value, "node"));
    record.audioOnset = take(json::optionalString(value, "audioOnset"));
    record.audioStart = take(json::optionalString(value, "audioStart"));
    record.audioEnd = take(json::optionalString(value, "audioEnd"));
    record.scores = take(optionalRecord<ClipScores>(value, "scores"));
    record.appVersion = take(json::optionalString(value, "appVersion"));
    record.appGitCommit = take(json::optionalString(value, "appGitCommit"));
    record.appChangeID = take(json::optionalString(value, "appChangeID"));
    record.appBaseCommit = take(json::optionalString(value, "appBaseCommit"));
    record.appBaseDistance = take(json::optionalInt(value, "appBaseDistance"));
    record.appDirty = take(json::optionalBool(value, "appDirty"));
    record.appBuiltAt = take(json::optionalString(value, "appBuiltAt"));
    if (take.failed()) return std::unexpected(take.error());
    return record;
}

}  // namespace burlix
