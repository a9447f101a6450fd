#include "BurlixCore/sound/ShadowCompositeDefinition.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>

#include <nlohmann/json.hpp>

#include "BurlixCore/sound/CaptureNameAdmission.h"
#include "BurlixCore/support/FieldDecoder.h"
#include "BurlixCore/support/Hashing.h"

namespace burlix {
namespace {

constexpr std::array<CompoundComponentAction, 3> kAllCompoundActions{
    CompoundComponentAction::deferToCompound, CompoundComponentAction::ownAction, CompoundComponentAction::none};

constexpr std::size_t kMinimumComponents = 2;
constexpr std::size_t kMaximumComponents = 32;
constexpr double kMaximumWindowMs = 10000;
constexpr double kMaximumCooldownMs = 60000;

bool isReserved(std::string_view name) {
    return name == "silence" || name == "nothing" || name == "background" || name == "speech" || name == "pop";
}

bool isAdmissibleDuration(double milliseconds, double maximum) {
    // A zero of either sign passes; NaN fails every comparison.
    return std::isfinite(milliseconds) && milliseconds >= 0 && milliseconds <= maximum;
}

}  // namespace

std::string_view rawValue(CompoundComponentAction action) {
    switch (action) {
        case CompoundComponentAction::deferToCompound: return "deferToCompound";
        case CompoundComponentAction::ownAction: return "ownAction";
        case CompoundComponentAction::none: return "none";
    }
    return {};
}

template <>
std::span<const CompoundComponentAction> allCases<CompoundComponentAction>() {
    return kAllCompoundActions;
}

template <>
std::optional<CompoundComponentAction> fromRawValue<CompoundComponentAction>(std::string_view text) {
    return findRawValue<CompoundComponentAction>(text);
}

std::string_view ComponentAction::title(CompoundComponentAction action) {
    switch (action) {
        case CompoundComponentAction::deferToCompound: return "Defer to compound";
        case CompoundComponentAction::ownAction: return "Own action";
        case CompoundComponentAction::none: return "None";
    }
    return {};
}

bool ShadowCompositeDefinition::validated(const ShadowCompositeDefinition& definition,
                                          const std::set<std::string>& labels) {
    const auto& name = definition.name;
    if (!CaptureNameAdmission::sound(name)) return false;
    if (labels.contains(name) || isReserved(name)) return false;

    const auto& components = definition.components;
    if (components.size() < kMinimumComponents || components.size() > kMaximumComponents) return false;
    for (const auto& component : components) {
        if (!CaptureNameAdmission::sound(component)) return false;
        if (!labels.contains(component) || isReserved(component)) return false;
    }

    const auto& window = definition.pairWindowMs;
    if (window.size() != 2) return false;
    if (!isAdmissibleDuration(window[0], kMaximumWindowMs) || !isAdmissibleDuration(window[1], kMaximumWindowMs)) {
        return false;
    }
    if (window[1] < window[0]) return false;

    if (!isAdmissibleDuration(definition.completionCooldownMs, kMaximumCooldownMs)) return false;

    if (!definition.componentActions) return true;
    for (const auto& [component, action] : *definition.componentActions) {
        if (std::find(components.begin(), components.end(), component) == components.end()) return false;
    }
    return true;
}

json::Value ShadowCompositeDefinition::toJSON() const {
    json::Value object = json::Value::object();
    object["name"] = name;
    object["components"] = components;
    object["ordered"] = ordered;
    object["pairWindowMs"] = pairWindowMs;
    object["completionCooldownMs"] = completionCooldownMs;
    if (componentActions) {
        json::Value actions = json::Value::object();
        for (const auto& [component, action] : *componentActions) actions[component] = std::string(rawValue(action));
        object["componentActions"] = std::move(actions);
    }
    return object;
}

std::expected<ShadowCompositeDefinition, json::DecodeError> ShadowCompositeDefinition::fromJSON(
    const json::Value& value) {
    if (auto object = json::requireObject(value); !object) return std::unexpected(object.error());
    json::FieldDecoder take;
    ShadowCompositeDefinition definition;
    definition.name = take(json::requireString(value, "name"));
    if (const auto* components = take(json::requireArray(value, "components"))) {
        definition.components = take(json::asStringArray(*components, "components"));
    }
    definition.ordered = take(json::requireBool(value, "ordered"));
    if (const auto* window = take(json::requireArray(value, "pairWindowMs"))) {
        for (std::size_t i = 0; i < window->size(); ++i) {
            definition.pairWindowMs.push_back(take(json::asDouble((*window)[i], "pairWindowMs[" + std::to_string(i) + "]")));
        }
    }
    definition.completionCooldownMs = take(json::requireDouble(value, "completionCooldownMs"));
    if (const auto* actions = take(json::optionalObjectMember(value, "componentActions"))) {
        std::map<std::string, CompoundComponentAction> decoded;
        for (const auto& [component, action] : actions->items()) {
            auto path = "componentActions." + component;
            decoded.emplace(component, take(decodeRawValue<CompoundComponentAction>(action, path)));
        }
        definition.componentActions = std::move(decoded);
    }
    if (take.failed()) return std::unexpected(take.error());
    return definition;
}

}  // namespace burlix

std::size_t std::hash<burlix::ShadowCompositeDefinition>::operator()(
    const burlix::ShadowCompositeDefinition& definition) const noexcept {
    using burlix::combineHash;
    using burlix::hashNumber;
    std::size_t seed = std::hash<std::string>{}(definition.name);
    for (const auto& component : definition.components) combineHash(seed, std::hash<std::string>{}(component));
    combineHash(seed, definition.ordered ? 1 : 0);
    for (double entry : definition.pairWindowMs) combineHash(seed, hashNumber(entry));
    combineHash(seed, hashNumber(definition.completionCooldownMs));
    combineHash(seed, definition.componentActions.has_value() ? 1 : 0);
    if (definition.componentActions) {
        // A sum does not depend on the order in which entries are visited.
        std::size_t entries = 0;
        for (const auto& [component, action] : *definition.componentActions) {
            std::size_t entry = std::hash<std::string>{}(component);
            combineHash(entry, static_cast<std::size_t>(action));
            entries += entry;
        }
        combineHash(seed, entries);
    }
    return seed;
}
