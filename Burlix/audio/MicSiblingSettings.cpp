#include "Burlix/audio/MicSiblingSettings.h"

namespace burlix {

MicSiblingSettings MicSiblingSettings::load(const UserDefaults& defaults) {
    MicSiblingSettings settings;
    settings.enabled = defaults.boolean(enabledKey).value_or(true);
    if (auto stored = defaults.dictionary(choicesKey)) {
        for (const auto& [uid, value] : *stored) {
            // The dictionary is read as a whole: one value of another kind spoils it all.
            if (value.kind() != UserDefaults::Value::Kind::boolean) return {settings.enabled, {}};
            settings.choices.emplace(uid, *value.boolValue());
        }
    }
    return settings;
}

}  // namespace burlix
