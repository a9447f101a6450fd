#pragma once
// SettingsRegistry: the one table of settings rows that the per-sound settings page draws, the
// control socket describes and accepts changes for, and the settings snapshot checks: 27 rows of
// per-sound settings, 5 rows of global preferences, the rows particular sounds gain or lose,
// and the extra panels drawn after rows. Also the lookups over the table and the validation of a
// change to one sound's settings.
//
// Every member is built once on first use (std::call_once) and never changes afterwards; every
// function is pure over that constant data. Any thread.
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Burlix/settings/SettingDescriptor.h"

namespace burlix {

// A refused settings change: domain "BurlixSettings", code 2, the message as its description.
struct SettingsError {
    std::string domain = "BurlixSettings";
    int code = 2;
    std::string message;
};

namespace SettingsRegistry {

// An extra view that the rows draw directly after row `after`, for the listed sounds only.
struct Panel {
    std::string id;
    std::string after;
    RoviroSoundSet sounds;
};

const std::vector<SettingDescriptor>& soundDescriptors();   // 27 rows, table order
const std::vector<SettingDescriptor>& globalDescriptors();  // 5 rows, table order
const std::vector<SettingDescriptor>& all();                // per-sound rows, then global rows
// By id; were two rows ever to share an id, the first in `all` would be kept.
const std::map<std::string, const SettingDescriptor*, std::less<>>& byID();
const RoviroSoundMap<SoundSettingOverrides>& overrides();
const std::vector<Panel>& panels();

// The rows that apply to `sound`, in table order. Absent `caps`: the sound's static
// capabilities; absent `section`: every section. A compound sound sees no row of the sequence,
// thresholds and timing sections; a sound's overrides add and remove rows by id; a global row
// with no requirement is listed only where an override adds it.
std::vector<const SettingDescriptor*> descriptors(const RoviroSound& sound, std::optional<SoundCapabilities> caps,
                                                  std::optional<SettingDescriptor::Section> section);

// The panels to draw after row `id` for `sound`, in order.
std::vector<Panel> panels(std::string_view id, const RoviroSound& sound);

// Checks a change to one sound's settings, given as one decoded JSON object (anything else
// passes): the compound definition, whole confirmation frames, the choices of a row with
// choices, and the `valid` range of every number. Reports the first problem; keys that name no
// row pass. Bounds in the messages are formatted for the user's locale (Text::formatNumber).
std::expected<void, SettingsError> validate(const nlohmann::json& soundChanges);
// Checks one number of a field outside the table that takes the numbers of row `rowID` (the
// recogniser's pop and cluck thresholds take the sound rows' ranges) against that row's `valid`
// range, as `validate` does; the message names `field`. Anything but a number passes.
std::expected<void, SettingsError> validateNumber(std::string_view rowID, std::string_view field,
                                                  const nlohmann::json& value);
// Checks the numbers of a recogniser settings object (a change, or a whole stored record), given
// as one decoded JSON object (anything else passes), against the ranges of the sound rows that
// mean the same: its probabilities are confidences, its powers powers, its cooldowns and
// suppression windows cooldowns, its catch rate a catch rate. Every way a recogniser record comes
// in (the socket, a snapshot, the stored preferences) takes this one table. Reports the first
// problem as `validateNumber` does ("popProbabilityThreshold is 0…1"); other keys pass.
std::expected<void, SettingsError> validateRecognizer(const nlohmann::json& recognizer);

// --- accessor and default builders for the table's rows ---
// A single-precision field: `get` widens, `set` narrows a finite number that fits a float and
// ignores every other value.
SettingDescriptor::SoundAccessor number(float RoviroSoundSettings::*field);
// An optional single-precision field read through the value in force.
SettingDescriptor::SoundAccessor optionalNumber(
    std::optional<float> RoviroSoundSettings::*field,
    std::function<float(const RoviroSoundSettings&, const RoviroSound&)> effective);
SettingDescriptor::SoundAccessor boolean(bool RoviroSoundSettings::*field);
// A value only a custom view edits: reads `structured`, writes nothing.
SettingDescriptor::SoundAccessor structured();
std::function<SettingValue(const RoviroSound&)> defaultNumber(float RoviroSoundSettings::*field);
std::function<SettingValue(const RoviroSound&)> defaults(
    std::function<SettingValue(const RoviroSoundSettings&, const RoviroSound&)> function);

}  // namespace SettingsRegistry
}  // namespace burlix
