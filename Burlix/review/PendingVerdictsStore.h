#pragma once
// PendingVerdictsStore: what a verdict on its way to a clip looks like. One operation per
// detection is the payload of the journal kind "verdict"; the catch-up stack's review memory and
// the verdict list read these payloads to know which detections already have a verdict coming.
//
// Pure records; any thread.
#include <expected>
#include <optional>
#include <string>

#include "Burlix/persistence/JournalClipReference.h"
#include "Burlix/review/DetectionVerdict.h"
#include "Platform/Clock.h"
#include "Platform/Json.h"
#include "Platform/Uuid.h"

namespace burlix {

struct PendingVerdictsStore {
    inline static constexpr std::string_view journalKind = "verdict";

    // One verdict for one detection. Dates are JSON numbers of seconds since 2001-01-01;
    // optional fields are left out when absent; unknown keys are ignored when reading.
    struct Operation {
        Uuid id{{}};  // also the journal intent identifier it is submitted under
        std::string sound;
        Clock::Date detectedAt{};
        std::string model;  // admitted form
        std::optional<float> confidence;
        DetectionVerdict verdict = DetectionVerdict::unsure;
        Clock::Date requestedAt{};
        std::optional<DetectionVerdict> expectedVerdict;  // absent: the clip should carry none
        std::optional<std::string> modelName;
        std::optional<Uuid> detectionID;
        std::optional<double> detectedAtSeconds;  // seconds since 1970, exact
        std::optional<JournalClipReference> clipReference;

        json::Value toJSON() const;
        static std::expected<Operation, json::DecodeError> fromJSON(const json::Value& value);
        friend bool operator==(const Operation&, const Operation&) = default;
    };
};

}  // namespace burlix
