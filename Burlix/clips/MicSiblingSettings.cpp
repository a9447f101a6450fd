#include "Burlix/clips/MicSiblingSettings.h"

#include <algorithm>
#include <array>
#include <string_view>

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

bool MicSiblingSettings::defaultChoice(const std::optional<std::string>& transport) {
    static constexpr std::array<std::string_view, 7> leftOut{"bluetooth", "bluetooth-le", "virtual", "aggregate",
                                                             "airplay",   "continuity",   "hdmi"};
    return !transport || std::ranges::find(leftOut, *transport) == leftOut.end();
}

bool MicSiblingSettings::records(const std::string& uid, const std::optional<std::string>& transport) const {
    const auto chosen = choices.find(uid);
    return chosen != choices.end() ? chosen->second : defaultChoice(transport);
}

}  // namespace burlix
