#include "Burlix/controller/SettingsPage.h"

#include <array>

namespace burlix {

namespace {
constexpr std::array settingsPageCases{SettingsPage::audio, SettingsPage::models, SettingsPage::cards, SettingsPage::detection, SettingsPage::clips, SettingsPage::uploads, SettingsPage::updates, SettingsPage::permissions};
}  // namespace

std::string_view rawValue(SettingsPage value) {
    switch (value) {
        case SettingsPage::audio: return "Audio";
        case SettingsPage::models: return "Models";
        case SettingsPage::cards: return "Cards";
        case SettingsPage::detection: return "Detection";
        case SettingsPage::clips: return "Clips";
        case SettingsPage::uploads: return "Uploads";
        case SettingsPage::updates: return "Updates";
        case SettingsPage::permissions: return "Permissions";
    }
    return {};
}

template <>
std::span<const SettingsPage> allCases<SettingsPage>() {
    return settingsPageCases;
}

template <>
std::optional<SettingsPage> fromRawValue<SettingsPage>(std::string_view text) {
    return findRawValue<SettingsPage>(text);
}

}  // namespace burlix
