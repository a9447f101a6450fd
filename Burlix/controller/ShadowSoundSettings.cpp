#include "Burlix/controller/ShadowSoundSettings.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "Burlix/settings/SettingsPatch.h"
#include "Burlix/controller/RoviroCalibration.h"
#include "BurlixCore/sound/CaptureNameAdmission.h"
#include "Platform/Digest.h"
#include "Platform/Json.h"

namespace burlix::ShadowSoundSettings {

namespace {

// Labels that stand for no sound at all, whatever the model calls them.
const std::set<std::string>& neverShadowOnly() {
    static const std::set<std::string> labels = {"silence", "nothing", "background", "speech"};
    return labels;
}

const ModelCard::SoundSettings* settingsEntry(const std::optional<ModelCard>& card, const std::string& sound) {
    if (!card || !card->settings) return nullptr;
    auto entry = card->settings->find(sound);
    return entry == card->settings->end() ? nullptr : &entry->second;
}

// A component value from the card when it is a number within [low, high], else the default.
double numberWithin(const ModelCard::SoundSettings* entry, const char* key, double low, double high, double fallback,
                    bool whole = false) {
    if (entry == nullptr) return fallback;
    auto found = entry->find(key);
    if (found == entry->end()) return fallback;
    const double* number = std::get_if<double>(&found->second.value);
    if (number == nullptr || !std::isfinite(*number) || *number < low || *number > high) return fallback;
    if (whole && std::floor(*number) != *number) return fallback;
    return *number;
}

}  // namespace

std::set<std::string> labels(const std::set<std::string>& live, const std::set<std::string>& shadow,
                             const std::set<std::string>& nothing) {
    std::set<std::string> result;
    for (const std::string& label : shadow) {
        if (live.contains(label) || nothing.contains(label) || neverShadowOnly().contains(label)) continue;
        if (!CaptureNameAdmission::sound(label)) continue;
        result.insert(label);
    }
    return result;
}

bool isEnabled(const std::string& sound, const std::optional<ModelCard>& card) {
    const ModelCard::SoundSettings* entry = settingsEntry(card, sound);
    if (entry == nullptr) return true;
    auto enabled = entry->find("enabled");
    if (enabled == entry->end()) return true;
    const bool* flag = std::get_if<bool>(&enabled->second.value);
    return flag == nullptr || *flag;
}

RoviroSoundSettings configuration(const RoviroSound& sound, const std::optional<ModelCard>& card,
                                  const std::optional<RoviroCalibration>& calibration) {
    std::optional<ModelCard> admitted;
    if (card) admitted = card->admittingSoundNames();
    RoviroSoundSettings settings = RoviroSoundSettings::defaults(sound);
    settings.enabled = true;
    // The card's pop settings would fight the shadow choice's own pop defaults.
    if (sound != RoviroSound::pop) {
        if (const ModelCard::SoundSettings* entry = settingsEntry(admitted, sound.rawValue())) {
            for (const auto& [key, value] : *entry) {
                try {
                    auto reparsed = json::parse(json::Value(value.toJSON()).dump());
                    if (!reparsed) continue;
                    json::Value patch = json::Value::object();
                    patch[key] = std::move(*reparsed);
                    if (auto next = SettingsPatch::merged(settings, patch)) settings = std::move(*next);
                } catch (const nlohmann::json::exception&) {
                    // A value that does not encode is skipped like one that does not apply.
                }
            }
        }
    }
    if (settings.targetRecall && calibration) {
        if (auto point = calibration->point(sound.rawValue(), *settings.targetRecall)) {
            settings.confidence = point->cutoff;
            settings.continuationConfidence = std::min(point->cutoff, settings.continuationConfidence);
        }
    }
    // A shadow never acts, whatever its card recommends.
    settings.action = RoviroSoundAction::none;
    settings.showsCards = false;
    settings.blockedCaptures = BlockedCaptureCategorySet{};
    return settings;
}

std::string digest(const std::optional<ModelCard>& card) {
    if (card) {
        try {
            if (auto encoded = json::compact(card->toJSON())) return Digest::sha256Hex(*encoded);
        } catch (const nlohmann::json::exception&) {
        }
    }
    return Digest::sha256Hex(std::string_view("null"));
}

std::vector<ShadowCompositeDefinition> compositeDefinitions(const std::optional<ModelCard>& card,
                                                            const std::set<std::string>& labels) {
    std::vector<ShadowCompositeDefinition> result;
    if (!card) return result;
    std::vector<ShadowCompositeDefinition> candidates;
    if (card->composite) candidates.push_back(*card->composite);
    if (card->settings) {
        for (const auto& [key, entry] : *card->settings) {
            auto composite = entry.find("composite");
            if (composite == entry.end()) continue;
            const auto* object = std::get_if<ModelSettingValue::Object>(&composite->second.value);
            if (object == nullptr) continue;
            ModelSettingValue::Object named = *object;
            if (!named.contains("name")) named["name"] = ModelSettingValue{key};
            const auto* name = std::get_if<std::string>(&named.at("name").value);
            if (name == nullptr || *name != key) continue;
            auto decoded = ShadowCompositeDefinition::fromJSON(ModelSettingValue{named}.toJSON());
            if (decoded) candidates.push_back(std::move(*decoded));
        }
    }
    std::set<std::string> seen;
    for (ShadowCompositeDefinition& candidate : candidates) {
        if (!ShadowCompositeDefinition::validated(candidate, labels)) continue;
        if (!seen.insert(candidate.name).second) continue;
        result.push_back(std::move(candidate));
    }
    return result;
}

std::vector<ShadowCompositeConfiguration> compositeConfigurations(const std::optional<ModelCard>& card,
                                                                  const std::set<std::string>& labels) {
    std::vector<ShadowCompositeConfiguration> result;
    for (ShadowCompositeDefinition& definition : compositeDefinitions(card, labels)) {
        if (!isEnabled(definition.name, card)) continue;
        bool componentOff = false;
        for (const std::string& component : definition.components) componentOff |= !isEnabled(component, card);
        if (componentOff) continue;
        ShadowCompositeConfiguration configuration;
        for (const std::string& component : definition.components) {
            const ModelCard::SoundSettings* entry = settingsEntry(card, component);
            ShadowCompositeConfiguration::Component timing;
            timing.confidence = float(numberWithin(entry, "confidence", 0, 1, timing.confidence));
            timing.power = float(numberWithin(entry, "power", 0, 32768, timing.power));
            timing.minFrames = std::int64_t(numberWithin(entry, "minFrames", 1, 100, double(timing.minFrames), true));
            timing.rearmMs = numberWithin(entry, "rearmMs", 0, 10000, timing.rearmMs);
            timing.refractoryMs = numberWithin(entry, "refractoryMs", 0, 60000, timing.refractoryMs);
            configuration.components[component] = timing;
        }
        configuration.definition = std::move(definition);
        if (configuration.fitsCaptureHistory()) result.push_back(std::move(configuration));
    }
    return result;
}

}  // namespace burlix::ShadowSoundSettings
