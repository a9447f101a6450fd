#include "BurlixCore/sound/ShadowCompositeConfiguration.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "BurlixCore/library/ModelCard.h"

namespace burlix {

namespace {
constexpr double frameSeconds = 0.015;         // one recogniser frame
constexpr double historySeconds = 8;           // captured audio kept before a detection
constexpr double completionMarginSeconds = 0.45;
constexpr double confirmationBudgetSeconds = 7;
}  // namespace

double ShadowCompositeConfiguration::reorderDelay() const {
    double delay = 0;
    for (const auto& [label, component] : components) {
        delay = std::max({delay, static_cast<double>(component.minFrames - 1) * frameSeconds,
                          component.refractoryMs / 1000});
    }
    return delay;
}

bool ShadowCompositeConfiguration::fitsCaptureHistory() const {
    if (definition.pairWindowMs.size() != 2) return false;
    const double window = definition.pairWindowMs[1] / 1000;
    return window + completionMarginSeconds <= historySeconds && window + 2 * reorderDelay() <= confirmationBudgetSeconds;
}

std::vector<ShadowCompositeDefinition> ShadowCompositeConfiguration::definitions(const ModelCard* card,
                                                                              const std::set<std::string>& labels) {
    std::vector<ShadowCompositeDefinition> result;
    if (card == nullptr) return result;
    std::vector<ShadowCompositeDefinition> candidates;
    if (card->composite) candidates.push_back(*card->composite);
    if (card->settings) {
        for (const auto& [sound, settings] : *card->settings) {
            const auto found = settings.find("composite");
            if (found == settings.end()) continue;
            if (!std::holds_alternative<std::map<std::string, ModelSettingValue>>(found->second.value)) continue;
            json::Value object = found->second.toJSON();
            if (!object.contains("name")) object["name"] = sound;
            // A compound recommended under another sound's entry is not this entry's compound.
            if (!object["name"].is_string() || object["name"].get<std::string>() != sound) continue;
            if (auto decoded = ShadowCompositeDefinition::fromJSON(object)) candidates.push_back(std::move(*decoded));
        }
    }
    std::set<std::string> names;
    for (ShadowCompositeDefinition& candidate : candidates) {
        if (!ShadowCompositeDefinition::validated(candidate, labels)) continue;
        if (!names.insert(candidate.name).second) continue;
        result.push_back(std::move(candidate));
    }
    return result;
}

}  // namespace burlix
