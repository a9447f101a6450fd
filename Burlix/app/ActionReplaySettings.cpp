// The action replay's settings file: per-sound patches over the saved settings, for one run.
#include "Burlix/app/ActionReplay.h"

#include <nlohmann/json.hpp>

#include "Burlix/settings/SettingsPatch.h"
#include "Burlix/persistence/StrictJSON.h"

namespace burlix::ActionReplay {

bool applySettings(std::string_view bytes, RoviroSoundMap<RoviroSoundSettings>& saved) {
    if (static_cast<std::int64_t>(bytes.size()) > maximumSettingsBytes) return false;
    const auto document = StrictJSON::object(bytes);
    if (!document) return false;
    for (const auto& [name, patch] : document->items()) {
        if (!patch.is_object() || name == RoviroSound::pop.rawValue()) return false;
        const auto sound = RoviroSound::fromRawValue(name);
        if (!sound) return false;
        const auto stored = saved.find(*sound);
        const RoviroSoundSettings base = stored != saved.end() ? stored->second : RoviroSoundSettings::defaults(*sound);
        auto changed = SettingsPatch::merged(base, patch);
        if (!changed) return false;
        saved.insert_or_assign(*sound, *changed);
    }
    return true;
}

}  // namespace burlix::ActionReplay
