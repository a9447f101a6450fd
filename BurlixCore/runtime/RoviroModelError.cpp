#include "BurlixCore/runtime/RoviroModelError.h"

#include <utility>

#include <fmt/format.h>

namespace burlix {

RoviroModelError RoviroModelError::missingBundledResource(std::string name) {
    return {Kind::missingBundledResource, std::move(name), 0, 0};
}

RoviroModelError RoviroModelError::invalidManifest(std::string reason) {
    return {Kind::invalidManifest, std::move(reason), 0, 0};
}

RoviroModelError RoviroModelError::invalidWeights(std::string reason) {
    return {Kind::invalidWeights, std::move(reason), 0, 0};
}

RoviroModelError RoviroModelError::invalidFeatureCount(std::int64_t expected, std::int64_t received) {
    return {Kind::invalidFeatureCount, {}, expected, received};
}

RoviroModelError RoviroModelError::nonFiniteFeatures() {
    return {Kind::nonFiniteFeatures, {}, 0, 0};
}

RoviroModelError RoviroModelError::invalidPrediction() {
    return {Kind::invalidPrediction, {}, 0, 0};
}

std::string RoviroModelError::description() const {
    switch (kind) {
        case Kind::missingBundledResource:
            return "The bundled Roviro model resource " + text + " is missing.";
        case Kind::invalidManifest:
            return "The Roviro model manifest is invalid: " + text + ".";
        case Kind::invalidWeights:
            return "The Roviro model weights are invalid: " + text + ".";
        case Kind::invalidFeatureCount:
            return fmt::format("The Roviro model expected {} features but received {}.", expected, received);
        case Kind::nonFiniteFeatures:
            return "Roviro model features must contain only finite values.";
        case Kind::invalidPrediction:
            return "The Roviro model produced an invalid prediction.";
    }
    return "The Roviro model produced an invalid prediction.";
}

std::string describe(const RoviroModelFailure& failure) {
    struct Describer {
        std::string operator()(const RoviroModelError& error) const { return error.description(); }
        std::string operator()(const PosixError& error) const { return error.describe(); }
        std::string operator()(const json::ParseError& error) const { return error.message; }
        std::string operator()(const json::DecodeError& error) const { return error.describe(); }
        std::string operator()(const json::WriteError& error) const { return error.message; }
    };
    return std::visit(Describer{}, failure);
}

}  // namespace burlix
