#pragma once
// SettingsPreferences: the stored preferences that the settings window declares, each a user
// default with its key and the default it reads as when the key is missing or holds another
// type, and the page the window opens on ("settingsPage").
//
// No state of its own; every reader reads the store afresh, so a change made elsewhere (the
// control socket, another window) is what the next refresh shows.
#include <span>
#include <string_view>
#include <variant>

#include "Burlix/controller/SettingsPage.h"

namespace burlix {

class UserDefaults;

namespace SettingsPreferences {

inline constexpr std::string_view pageKey = "settingsPage";

struct Preference {
    std::string_view key;
    std::variant<bool, double, std::string_view> fallback;
};

// The window's preferences in declaration order, "settingsPage" among them (default "Audio").
std::span<const Preference> all();
// The declared preference of `key`; null when the window declares none.
const Preference* find(std::string_view key);

// The stored Boolean or number of a declared key, or its default when missing or of another
// type. A key the window does not declare reads as false / 0.
bool boolean(const UserDefaults& defaults, std::string_view key);
double number(const UserDefaults& defaults, std::string_view key);

// The page named by the stored raw value, compared exactly; Audio for anything else. The stored
// value stays as it is until a page is chosen.
SettingsPage page(const UserDefaults& defaults);
void setPage(UserDefaults& defaults, SettingsPage page);

}  // namespace SettingsPreferences
}  // namespace burlix
