#pragma once
// RoviroModelError: why a noise model was refused, at loading, binding or prediction. Every case
// has a description that callers show or log; a reason names the field or tensor at fault.
//
// RoviroModelFailure: what loading or binding a model can fail with: a RoviroModelError, or the
// platform's own error passed up unchanged (a file that cannot be read or written, JSON that does
// not parse, decode or encode).
#include <cstdint>
#include <string>
#include <variant>

#include "Platform/Files.h"
#include "Platform/Json.h"

namespace burlix {

struct RoviroModelError {
    enum class Kind {
        missingBundledResource,  // text: the resource's file name
        invalidManifest,         // text: the reason
        invalidWeights,          // text: the reason
        invalidFeatureCount,     // expected, received
        nonFiniteFeatures,
        invalidPrediction,
    };

    Kind kind = Kind::invalidPrediction;
    std::string text;
    std::int64_t expected = 0;
    std::int64_t received = 0;

    static RoviroModelError missingBundledResource(std::string name);
    static RoviroModelError invalidManifest(std::string reason);
    static RoviroModelError invalidWeights(std::string reason);
    static RoviroModelError invalidFeatureCount(std::int64_t expected, std::int64_t received);
    static RoviroModelError nonFiniteFeatures();
    static RoviroModelError invalidPrediction();

    // "The Roviro model manifest is invalid: " + reason + "." and so on; always ends with a full stop.
    std::string description() const;

    bool operator==(const RoviroModelError&) const = default;
};

using RoviroModelFailure =
    std::variant<RoviroModelError, PosixError, json::ParseError, json::DecodeError, json::WriteError>;

// The failure's text for a user: the model error's description or the platform error's own text.
std::string describe(const RoviroModelFailure& failure);

}  // namespace burlix
