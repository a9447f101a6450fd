#pragma once
// SettingsPage: the pages of the settings window. The raw value is the page's title and what is
// stored under "settingsPage".
#include <optional>
#include <span>
#include <string_view>

#include "BurlixCore/support/RawValue.h"

namespace burlix {

enum class SettingsPage { audio, models, cards, detection, clips, uploads, updates, permissions };

std::string_view rawValue(SettingsPage value);
template <>
std::span<const SettingsPage> allCases<SettingsPage>();
template <>
std::optional<SettingsPage> fromRawValue<SettingsPage>(std::string_view text);

}  // namespace burlix
