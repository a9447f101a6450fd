#include "Burlix/settings/CompoundSettingsControls.h"

#include <algorithm>

#include "BurlixCore/sound/ShadowCompositeConfiguration.h"

namespace burlix::CompoundSettingsControls {

std::optional<std::string> admissionError(const ShadowCompositeDefinition& definition,
                                          const std::set<std::string>& labels,
                                          const std::map<std::string, RoviroSoundSettings>& settings) {
    if (!ShadowCompositeDefinition::validated(definition, labels)) return "Invalid compound definition";
    ShadowCompositeConfiguration configuration{definition, {}};
    for (const auto& label : definition.components) {
        if (configuration.components.contains(label)) continue;
        const auto stored = settings.find(label);
        const RoviroSoundSettings s =
            stored != settings.end() ? stored->second : RoviroSoundSettings::defaults(RoviroSound(label));
        configuration.components.emplace(
            label, ShadowCompositeConfiguration::Component{s.confidence, s.power, s.minFrames.value_or(2),
                                                           s.rearmMs.value_or(45), s.refractoryMs.value_or(120)});
    }
    if (configuration.fitsCaptureHistory()) return std::nullopt;
    return "Window and component timing exceed capture history";
}

}  // namespace burlix::CompoundSettingsControls

namespace burlix::CompoundSettingsControls {

Edit setOrdered(bool ordered) {
    return [ordered](ShadowCompositeDefinition& d) { d.ordered = ordered; };
}

Edit setCooldown(double milliseconds) {
    return [milliseconds](ShadowCompositeDefinition& d) { d.completionCooldownMs = milliseconds; };
}

Edit setWindow(int bound, double milliseconds) {
    return [bound, milliseconds](ShadowCompositeDefinition& d) {
        if (d.pairWindowMs.size() != 2) return;
        if (bound == 0) {
            d.pairWindowMs[0] = milliseconds;
            d.pairWindowMs[1] = std::max(d.pairWindowMs[1], milliseconds);
        } else {
            d.pairWindowMs[1] = milliseconds;
            d.pairWindowMs[0] = std::min(d.pairWindowMs[0], milliseconds);
        }
    };
}

Edit setComponent(std::size_t position, std::string label) {
    return [position, label = std::move(label)](ShadowCompositeDefinition& d) {
        if (position < d.components.size()) d.components[position] = label;
    };
}

Edit setMode(std::string label, CompoundComponentAction action) {
    return [label = std::move(label), action](ShadowCompositeDefinition& d) {
        if (!d.componentActions) d.componentActions.emplace();
        d.componentActions->insert_or_assign(label, action);
    };
}

Edit add(std::string label) {
    return [label = std::move(label)](ShadowCompositeDefinition& d) { d.components.push_back(label); };
}

Edit remove(std::size_t position) {
    return [position](ShadowCompositeDefinition& d) {
        if (position < d.components.size()) d.components.erase(d.components.begin() + static_cast<std::ptrdiff_t>(position));
    };
}

Outcome apply(ShadowCompositeDefinition definition, const Edit& edit, const std::set<std::string>& labels,
              const std::map<std::string, RoviroSoundSettings>& settings) {
    edit(definition);
    if (definition.componentActions) {
        std::erase_if(*definition.componentActions, [&](const auto& entry) {
            return std::find(definition.components.begin(), definition.components.end(), entry.first) ==
                   definition.components.end();
        });
    }
    Outcome outcome{definition, admissionError(definition, labels, settings)};
    return outcome;
}

double windowBound(const ShadowCompositeDefinition& definition, int bound) {
    // A stored window of another length is never indexed: it shows 0.
    if (definition.pairWindowMs.size() != 2 || bound < 0 || bound > 1) return 0;
    return definition.pairWindowMs[static_cast<std::size_t>(bound)];
}

CompoundComponentAction mode(const ShadowCompositeDefinition& definition, const std::string& label) {
    if (!definition.componentActions) return CompoundComponentAction::deferToCompound;
    const auto found = definition.componentActions->find(label);
    return found != definition.componentActions->end() ? found->second : CompoundComponentAction::deferToCompound;
}

}  // namespace burlix::CompoundSettingsControls
