#include "Burlix/settings/SettingsPreferences.h"

#include <array>
#include <string>

#include "Platform/UserDefaults.h"

namespace burlix::SettingsPreferences {

namespace {

using namespace std::string_view_literals;

constexpr std::array<Preference, 26> table{{
    {"transcribeClips", true},
    {"recordBackgroundSounds", false},
    {"quietBoostEnabled", false},
    {"quietBoostFloor", 3.0},
    {"recordSpeechSamples", false},
    {"recordSpeechAppleMaximum", 0.5},
    {"recordBackgroundPower", 100.0},
    {"recordSpeechPower", 100.0},
    {"missedCallHotKey", true},
    {"popDoubleClicks", false},
    {"missedCallOpensFolder", true},
    {"missedCallSeconds", 6.0},
    {"horseSingleExtensionSeconds", 0.0},
    {"horseSpeechVeto", true},
    {"flacMetadataSync", false},
    {"observeExternalClipTags", true},
    {"openAIKeychainDeclined", false},
    {"transcriptionModel", "gpt-transcribe"sv},
    {"captureSpeechDropout", false},
    {"transcribeSpeechDropout", false},
    {"speechDropoutSpacing", 30.0},
    {pageKey, "Audio"sv},
    {"catchUpNewestOnTop", true},
    {"catchUpAutoCollapseSeconds", 60.0},
    {"catchUpSnapDistance", 160.0},
    {"catchUpCorner", "bottomRight"sv},
}};

}  // namespace

std::span<const Preference> all() { return table; }

const Preference* find(std::string_view key) {
    for (const Preference& preference : table) {
        if (preference.key == key) return &preference;
    }
    return nullptr;
}

bool boolean(const UserDefaults& defaults, std::string_view key) {
    if (const std::optional<bool> stored = defaults.boolean(key)) return *stored;
    const Preference* declared = find(key);
    const bool* fallback = declared ? std::get_if<bool>(&declared->fallback) : nullptr;
    return fallback ? *fallback : false;
}

double number(const UserDefaults& defaults, std::string_view key) {
    if (const std::optional<double> stored = defaults.number(key)) return *stored;
    const Preference* declared = find(key);
    const double* fallback = declared ? std::get_if<double>(&declared->fallback) : nullptr;
    return fallback ? *fallback : 0.0;
}

SettingsPage page(const UserDefaults& defaults) {
    const std::optional<std::string> stored = defaults.string(pageKey);
    return (stored ? fromRawValue<SettingsPage>(*stored) : std::nullopt).value_or(SettingsPage::audio);
}

void setPage(UserDefaults& defaults, SettingsPage page) { (void)defaults.set(pageKey, rawValue(page)); }

}  // namespace burlix::SettingsPreferences
