#include "Burlix/settings/SettingsDescription.h"

#include <variant>

#include <nlohmann/json.hpp>

#include "Burlix/settings/SettingsPatch.h"
#include "Burlix/settings/SettingsRegistry.h"

namespace burlix {

namespace {

json::Value soundValue(const SettingDescriptor& row, const SettingDescriptor::SoundAccessor& accessor,
                       const RoviroSoundSettings& effective, const RoviroSound& sound, const json::Value& recorded) {
    const SettingValue value = accessor.get(effective, sound);
    if (const double* number = value.numberValue()) return *number;
    if (const bool* flag = value.boolValue()) return *flag;
    if (const auto* text = value.stringValue()) return *text ? json::Value(**text) : json::Value(nullptr);
    // A structured value is reported as the record writes it.
    const auto entry = recorded.is_object() ? recorded.find(row.id()) : recorded.end();
    return recorded.is_object() && entry != recorded.end() ? *entry : json::Value(nullptr);
}

}  // namespace

json::Value settingsDescription(const RoviroSound& sound, const RoviroSoundSettings& effective, RoviroModelChoice model,
                                const std::function<json::Value(const std::string&)>& preferenceValue) {
    const SoundCapabilities caps = capabilities(sound, effective, model);
    json::Value recorded = SettingsPatch::dictionary(effective);
    if (!recorded.is_object()) recorded = json::Value::object();

    json::Value rows = json::Value::array();
    for (const SettingDescriptor* row : SettingsRegistry::descriptors(sound, caps, std::nullopt)) {
        const SettingPresentation presentation = row->presentationFor(caps);
        json::Value described{{"id", row->id()},
                              {"scope", rawValue(row->scope())},
                              {"section", rawValue(row->section())},
                              {"tier", rawValue(row->tier)},
                              {"label", presentation.label}};
        if (!presentation.unit.empty()) {
            described["unit"] = presentation.unit;
            described["scale"] = presentation.scale;
        }
        if (row->renderer.kind == SettingDescriptor::Renderer::Kind::slider) {
            described["range"] = json::Value::array({presentation.range.lower / presentation.scale,
                                                     presentation.range.upper / presentation.scale});
        }
        if (row->valid) described["valid"] = json::Value::array({row->valid->lower, row->valid->upper});
        if (row->renderer.kind == SettingDescriptor::Renderer::Kind::custom) described["renderer"] = row->renderer.name;

        if (const auto* accessor = std::get_if<SettingDescriptor::SoundAccessor>(&row->accessor())) {
            described["value"] = soundValue(*row, *accessor, effective, sound, recorded);
        } else {
            described["value"] = preferenceValue(std::get<SettingDescriptor::PrefAccessor>(row->accessor()).key);
        }
        rows.push_back(std::move(described));
    }
    return rows;
}

}  // namespace burlix
