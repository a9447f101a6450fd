#include "Burlix/settings/SettingContext.h"

#include <algorithm>
#include <set>

#include "Burlix/controller/BurlixController.h"
#include "Burlix/settings/SettingsRegistry.h"
#include "Platform/Text.h"

namespace burlix {

SettingPresentation SettingContext::presentation() const { return descriptor->presentationFor(caps); }

const SettingDescriptor::SoundAccessor* SettingContext::soundAccessor() const {
    return std::get_if<SettingDescriptor::SoundAccessor>(&descriptor->accessor());
}

const SettingDescriptor::PrefAccessor* SettingContext::prefAccessor() const {
    return std::get_if<SettingDescriptor::PrefAccessor>(&descriptor->accessor());
}

template <typename Edit>
void SettingContext::store(Edit edit) const {
    const auto owner = controller.lock();
    if (!owner) return;
    RoviroSoundSettings settings = owner->settingsFor(sound);
    edit(settings);
    owner->setRoviroSoundSettings(settings, sound, false);
}

double SettingContext::number() const {
    const auto owner = controller.lock();
    const auto* accessor = soundAccessor();
    if (!owner || accessor == nullptr) return 0;
    const SettingValue value = accessor->get(owner->settingsFor(sound), sound);
    const double* stored = value.numberValue();
    return stored != nullptr ? *stored * presentation().scale : 0;
}

// GCC 12 follows a setting value's move through std::variant and std::optional inside libstdc++
// and takes the optional string's flag, which that alternative never reads, for uninitialised
// ("may be used uninitialized"). Silenced here only, around the two setters where it arises.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

void SettingContext::setNumber(double shown) const {
    const auto* accessor = soundAccessor();
    const double scale = presentation().scale;
    store([&](RoviroSoundSettings& settings) {
        if (accessor != nullptr) accessor->set(settings, sound, SettingValue::number(shown / scale));
    });
}

bool SettingContext::boolean() const {
    if (const auto* pref = prefAccessor()) {
        if (preferences == nullptr || !preferences->hasEntry(pref->key)) return false;
        return preferences->boolean(pref->key).value_or(false);
    }
    const auto owner = controller.lock();
    if (!owner) return false;
    const SettingValue value = soundAccessor()->get(owner->settingsFor(sound), sound);
    const bool* stored = value.boolValue();
    return stored != nullptr && *stored;
}

void SettingContext::setBoolean(bool value) const {
    if (const auto* pref = prefAccessor()) {
        if (preferences != nullptr && preferences->hasEntry(pref->key)) {
            preferences->setBoolean(pref->key, value);
            return;
        }
    }
    const auto* accessor = soundAccessor();
    store([&](RoviroSoundSettings& settings) {
        if (accessor != nullptr) accessor->set(settings, sound, SettingValue::boolean(value));
    });
}

#pragma GCC diagnostic pop

std::optional<std::string> SettingContext::string() const {
    const auto owner = controller.lock();
    const auto* accessor = soundAccessor();
    if (!owner || accessor == nullptr) return std::nullopt;
    const SettingValue value = accessor->get(owner->settingsFor(sound), sound);
    const auto* stored = value.stringValue();
    return stored != nullptr ? *stored : std::nullopt;
}

void SettingContext::setString(std::optional<std::string> value) const {
    const auto* accessor = soundAccessor();
    store([&](RoviroSoundSettings& settings) {
        if (accessor != nullptr) accessor->set(settings, sound, SettingValue::string(value));
    });
}

bool SettingContext::followsCatchRate() const {
    const auto owner = controller.lock();
    return owner && descriptor->flags.contains(SettingFlags::catchRateBound) && owner->followsCatchRate(sound);
}

std::string SettingContext::help() const {
    if (followsCatchRate()) return std::string(catchRateHelp);
    std::string help = presentation().help;
    const std::string title = text::lowercased(sound.title());
    constexpr std::string_view placeholder = "{sound}";
    for (auto at = help.find(placeholder); at != std::string::npos; at = help.find(placeholder, at + title.size())) {
        help.replace(at, placeholder.size(), title);
    }
    return help;
}

std::string SettingContext::identifier() const {
    return (caps.contains(SoundCapabilities::blockerOnly) ? "blocker" : "roviroSound") + presentation().identifierSuffix;
}

SoundCapabilities SettingContext::capabilitiesOf(const BurlixController* owner, const RoviroSound& sound) {
    if (owner == nullptr) return staticCapabilities(sound);
    return capabilities(sound, owner->settingsFor(sound), *owner->roviroModel);
}

std::vector<const SettingDescriptor*> SettingContext::rows(const RoviroSound& sound, SoundCapabilities caps,
                                                           SettingDescriptor::Section section) {
    std::vector<const SettingDescriptor*> rows;
    std::set<std::string> customNames;
    for (const SettingDescriptor* row : SettingsRegistry::descriptors(sound, caps, section)) {
        if (row->renderer.kind == SettingDescriptor::Renderer::Kind::custom && !customNames.insert(row->renderer.name).second) {
            continue;
        }
        rows.push_back(row);
    }
    return rows;
}

}  // namespace burlix
