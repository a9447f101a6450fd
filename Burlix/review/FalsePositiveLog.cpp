#include "Burlix/review/FalsePositiveLog.h"

#include <string>

#include <nlohmann/json.hpp>

#include "Platform/Digest.h"

namespace burlix::FalsePositiveLog {

std::optional<std::string> metadataFieldDigest(const json::Value* value) {
    json::Value wrapper = json::Value::object();
    if (value) {
        json::Value copy = *value;
        if (copy.is_object()) {
            copy.erase("journalVersion");
            copy.erase("journalIntentID");
        }
        wrapper["value"] = std::move(copy);
    } else {
        wrapper["absent"] = true;
    }
    auto text = json::compact(wrapper);
    if (!text) return std::nullopt;
    return Digest::sha256Hex(*text);
}

void recordMetadataDigest(std::string_view field, json::Value& sidecar) {
    const std::string key(field);
    auto present = sidecar.find(key);
    const auto digest = metadataFieldDigest(present == sidecar.end() ? nullptr : &*present);
    json::Value& digests = sidecar["journalSequenceDigests"];
    if (!digests.is_object()) digests = json::Value::object();
    if (digest) {
        digests[key] = *digest;
    } else {
        digests.erase(key);
    }
}

}  // namespace burlix::FalsePositiveLog
