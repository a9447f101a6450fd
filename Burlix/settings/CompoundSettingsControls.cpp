#include "Burlix/settings/CompoundSettingsControls.h"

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
