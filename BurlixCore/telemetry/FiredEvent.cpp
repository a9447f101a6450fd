#include "BurlixCore/telemetry/FiredEvent.h"

#include <nlohmann/json.hpp>

namespace burlix {

std::expected<FiredEvent, json::DecodeError> FiredEvent::fromJSON(const nlohmann::json& value) {
    if (auto object = json::requireObject(value); !object) return std::unexpected(object.error());
    FiredEvent event;
    for (auto [key, field] : {std::pair{"sound", &event.sound}, std::pair{"onset", &event.onset},
                              std::pair{"start", &event.start}, std::pair{"end", &event.end}}) {
        auto text = json::requireString(value, key);
        if (!text) return std::unexpected(text.error());
        *field = std::move(*text);
    }
    auto node = json::optionalString(value, "node");
    if (!node) return std::unexpected(node.error());
    event.node = std::move(*node);
    auto confidence = json::optionalDouble(value, "confidence");
    if (!confidence) return std::unexpected(confidence.error());
    event.confidence = *confidence;
    auto model = json::optionalString(value, "model");
    if (!model) return std::unexpected(model.error());
    event.model = std::move(*model);
    auto verdict = json::optionalArray(value, "verdict");
    if (!verdict) return std::unexpected(verdict.error());
    if (*verdict != nullptr) {
        auto tags = json::asStringArray(**verdict, "verdict");
        if (!tags) return std::unexpected(tags.error());
        event.verdict = std::move(*tags);
    }
    return event;
}

}  // namespace burlix
