#pragma once
// ShadowCompositeDefinition: a compound sound, a new named sound that completes when its
// component labels arrive within a time window (optionally in order), with a cooldown after each
// completion and a per-component choice of what happens to each component's own action.
// This type holds the record, its coding and the rule callers apply before using one; detection
// and routing belong to the controller's compound detector.
#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "BurlixCore/support/RawValue.h"
#include "Platform/Json.h"

namespace burlix {

// What happens to a component's own action when it belongs to a compound.
enum class CompoundComponentAction { deferToCompound, ownAction, none };

std::string_view rawValue(CompoundComponentAction action);
template <>
std::span<const CompoundComponentAction> allCases<CompoundComponentAction>();
template <>
std::optional<CompoundComponentAction> fromRawValue<CompoundComponentAction>(std::string_view text);

namespace ComponentAction {
// "Defer to compound", "Own action", "None".
std::string_view title(CompoundComponentAction action);
}  // namespace ComponentAction

struct ShadowCompositeDefinition {
    std::string name;                        // the compound's own sound name
    std::vector<std::string> components;     // component labels, in order
    bool ordered = false;                    // components must arrive in the listed order
    std::vector<double> pairWindowMs;        // [minimum, maximum] ms from first onset to completion
    double completionCooldownMs = 0;         // ms after a completion without firing again
    std::optional<std::map<std::string, CompoundComponentAction>> componentActions;

    // Whether the definition may be used with a model whose labels are `labels`: an admissible
    // name that is neither a label nor reserved; 2 to 32 admissible components that are labels
    // and not reserved; a window of two finite, non-negative entries, ascending, at most 10000;
    // a finite cooldown from 0 to 60000; every action key one of the components.
    static bool validated(const ShadowCompositeDefinition& definition, const std::set<std::string>& labels);

    // The five fields from "name" to "completionCooldownMs" are required; "componentActions" is
    // written only when present. Decoding does not validate.
    json::Value toJSON() const;
    static std::expected<ShadowCompositeDefinition, json::DecodeError> fromJSON(const json::Value& value);

    bool operator==(const ShadowCompositeDefinition&) const = default;
};

}  // namespace burlix

// Consistent with ==: zeros of either sign hash alike, and the action map contributes
// independently of its entry order.
template <>
struct std::hash<burlix::ShadowCompositeDefinition> {
    std::size_t operator()(const burlix::ShadowCompositeDefinition& definition) const noexcept;
};
