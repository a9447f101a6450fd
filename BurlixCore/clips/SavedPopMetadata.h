#pragma once
// SavedPopMetadata: the metadata record of a saved clip. The clip saver fills it once, writes it
// as the clip's JSON sidecar and embeds a compact copy in the FLAC file; many later components
// read the sidecar back into this record, and some patch further keys into the sidecar object
// (decoding ignores every key it does not know).
//
// Coding: the keys are the field names. The nine required keys are always written; every other
// key only when it has a value (never as null); absent or null optional keys decode as no value;
// a required key missing or of the wrong type, or a present optional key of the wrong type,
// fails the whole record. Dates are ISO 8601 texts in UTC with whole seconds, UUIDs their
// upper-case text, 32-bit floats their shortest float text. Encoding fails on a non-finite
// number (JSON has no form for it).
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "BurlixCore/recognizer/BlockedCaptureInfo.h"
#include "BurlixCore/clips/BuildInfo.h"
#include "BurlixCore/clips/ClipMetadataCoding.h"
#include "BurlixCore/clips/ClipScores.h"
#include "BurlixCore/recognizer/HarvestInfo.h"
#include "BurlixCore/recognizer/PopDetectorSettings.h"
#include "BurlixCore/recognizer/SpeechDropoutDetector.h"
#include "BurlixCore/clips/InputDevice.h"
#include "BurlixCore/clips/SequenceClipRecord.h"
#include "BurlixCore/clips/KorvathMiss.h"
#include "BurlixCore/clips/PopAnalysisHistory.h"
#include "Platform/Json.h"
#include "Platform/Uuid.h"

namespace burlix {

// Which shadow model heard a shadow sound. All three keys are required.
struct ShadowSoundCapture {
    std::string model;       // the shadow model's identifier
    std::string cardDigest;  // digest of the model card it ran with
    bool component = false;  // the sound came from one component of a composite detection

    json::Value toJSON() const;
    static std::expected<ShadowSoundCapture, json::DecodeError> fromJSON(const json::Value& value);

    bool operator==(const ShadowSoundCapture&) const = default;
};

// The native recogniser's result paired with a template-recogniser capture.
struct PairedRoviroInfo {
    std::optional<float> confidence;  // 0 ... 1
    std::optional<float> power;
    std::optional<std::string> model;
    std::optional<std::string> held;  // why the event gate held the report back; none when it acted

    // "Roviro 87.5%" (the confidence × 100 with one decimal) or "Roviro paired" without a
    // confidence; then ", " and the held reason when there is one.
    std::string summary() const;

    // The four fields when present, plus "summary", always written and ignored when reading.
    json::Value toJSON() const;
    static std::expected<PairedRoviroInfo, json::DecodeError> fromJSON(const json::Value& value);

    bool operator==(const PairedRoviroInfo&) const = default;
};

struct SavedPopMetadata {
    using Date = std::chrono::system_clock::time_point;
    using RawObject = ClipMetadataCoding::RawObject;

    // Fixed when the record is made.
    std::int64_t schemaVersion = 2;
    Date detectedAt{};
    std::string source;    // raw value of the capture's event source: "roviro", "talon" or "native"
    std::string detector;
    std::optional<PopRecognitionDiagnostics> recognition;  // the native recogniser's decision
    std::optional<float> distance;
    std::optional<float> powerDBFS;
    double sampleRate = 44100;
    double preTriggerSeconds = 0;
    double postTriggerSeconds = 0;
    PopDetectorSettings settings = PopDetectorSettings::defaults();  // the template pop recogniser's settings in force
    PopAnalysisHistory analysis;  // its per-frame analysis of the clip audio

    // Filled or changed afterwards.
    std::optional<std::string> sound;
    std::optional<std::string> model;
    std::optional<std::string> modelName;
    std::optional<float> confidence;
    std::optional<double> detectedAtSeconds;  // `detectedAt` in seconds since 1970, to the millisecond
    std::optional<double> inputSampleRate;
    std::optional<InputDevice> inputDevice;
    std::optional<Uuid> detectionID;
    std::optional<KorvathMiss> korvathMiss;
    std::optional<BlockedCaptureInfo> blocked;
    std::optional<SpeechDropoutInfo> dropout;
    std::optional<HarvestInfo> harvest;
    std::optional<PairedRoviroInfo> pairedRoviro;
    std::optional<SequenceClipRecord> sequence;
    std::optional<bool> shadowOnly;
    std::optional<std::string> shadowModel;
    std::optional<std::string> shadowCardDigest;
    std::optional<bool> shadowComponent;
    std::optional<std::string> outcome;
    std::optional<std::string> audioSHA256;
    std::optional<std::string> node;
    std::optional<std::string> audioOnset;
    std::optional<std::string> audioStart;
    std::optional<std::string> audioEnd;
    std::optional<ClipScores> scores;
    // The build facts: a record made by this program carries them; decoding does not supply them.
    std::optional<std::string> appVersion = BuildInfo::version();
    std::optional<std::string> appGitCommit = BuildInfo::gitCommit();
    std::optional<std::string> appChangeID = BuildInfo::changeID();
    std::optional<std::string> appBaseCommit = BuildInfo::baseCommit();
    std::optional<std::int64_t> appBaseDistance = BuildInfo::baseDistance();
    std::optional<bool> appDirty = BuildInfo::dirty();
    std::optional<std::string> appBuiltAt = BuildInfo::builtAt();

    // `date` in seconds since 1970 rounded to the nearest millisecond, halves away from zero.
    static double millisecondSeconds(Date date);

    std::expected<json::Value, json::WriteError> toJSON() const;
    static std::expected<SavedPopMetadata, json::DecodeError> fromJSON(const json::Value& value);

    bool operator==(const SavedPopMetadata&) const = default;
};

}  // namespace burlix
