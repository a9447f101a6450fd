#include "BurlixCore/runtime/ModelBinding.h"

#include <nlohmann/json.hpp>

#include "Platform/Digest.h"

namespace burlix::ModelBinding {

namespace {

constexpr std::string_view bindingKey = "weightsSHA256";

}  // namespace

std::string digest(std::string_view bytes) {
    return Digest::sha256Hex(bytes);
}

std::expected<std::string, RoviroModelFailure> boundManifest(std::string_view manifest, std::string_view weights) {
    auto parsed = json::parse(manifest);
    if (!parsed) {
        return std::unexpected(RoviroModelFailure(parsed.error()));
    }
    json::Value& object = *parsed;
    // The reader takes only an array or an object at the top level; a bare value is malformed.
    if (!object.is_object() && !object.is_array()) {
        return std::unexpected(RoviroModelFailure(json::ParseError{"the top-level value is not an array or an object"}));
    }
    if (!object.is_object()) {
        return std::unexpected(RoviroModelFailure(RoviroModelError::invalidManifest("expected an object")));
    }
    const std::string weightsDigest = digest(weights);
    if (const auto found = object.find(bindingKey); found != object.end()) {
        if (found->is_string() && found->get_ref<const std::string&>() == weightsDigest) {
            return std::string(manifest);
        }
        return std::unexpected(
            RoviroModelFailure(RoviroModelError::invalidWeights("manifest/weights SHA-256 mismatch")));
    }
    object[std::string(bindingKey)] = weightsDigest;
    auto encoded = json::pretty(object);
    if (!encoded) {
        return std::unexpected(RoviroModelFailure(encoded.error()));
    }
    return std::move(*encoded);
}

std::expected<void, RoviroModelFailure> verify(std::string_view manifest, std::string_view weights) {
    auto bound = boundManifest(manifest, weights);
    if (!bound) {
        return std::unexpected(std::move(bound.error()));
    }
    return {};
}

}  // namespace burlix::ModelBinding
