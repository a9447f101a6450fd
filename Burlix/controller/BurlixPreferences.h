#pragma once
// BurlixPreferences: the readers of the settings the controller keeps in the user defaults.
// Every reader takes the defaults store to use, so the running application and the offline
// modes that replay clips with the saved settings share one code path. Readers never fail: a
// missing, mistyped or undecodable value yields the documented default. No reader writes
// anything, except `roviroEnabled` with `migrate` true (the one reader that finishes a
// migration); offline modes pass false. Writers and migrations change the store given.
//
// Stateless; any thread (the store has its own lock).
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "Burlix/audio/HissScrollSettings.h"
#include "Burlix/audio/KorvathHissDetector.h"
#include "Burlix/audio/AudioBufferSize.h"
#include "Burlix/actions/CursorCueStyle.h"
#include "BurlixCore/sound/RoviroModelChoice.h"
#include "BurlixCore/sound/RoviroRecognizerSettings.h"
#include "BurlixCore/sound/RoviroSound.h"
#include "BurlixCore/sound/RoviroSoundSettings.h"
#include "Burlix/popgate/PopRunawaySettings.h"
#include "Burlix/guards/RoviroGuardSettings.h"
#include "Platform/Json.h"
#include "Platform/UserDefaults.h"

namespace burlix {

namespace BurlixPreferences {

inline constexpr std::string_view roviroSoundSettingsKey = "roviroSoundSettings";
inline constexpr std::string_view roviroModelKey = "roviroModel";
inline constexpr std::string_view roviroEnabledKey = "roviroEnabled";
inline constexpr std::string_view roviroGuardSettingsKey = "roviroGuardSettings";
inline constexpr std::string_view runawaySettingsKey = "popRunawaySettings";

// The defaults key of a model choice's recogniser settings: "nativeRoviroRecognizerSettings"
// for standard, "<choice>RoviroRecognizerSettings" for the others.
std::string_view recognizerSettingsKey(RoviroModelChoice choice);

// The per-sound settings stored as JSON data under "roviroSoundSettings": an array alternating
// sound and settings. Empty when absent or when the data does not decode.
RoviroSoundMap<RoviroSoundSettings> roviroSoundSettings(const UserDefaults& defaults);
// The saved live model choice; standard when missing, unknown, or "trained" while the trained
// model's name is invalid.
RoviroModelChoice roviroModel(const UserDefaults& defaults);
// The recogniser settings of `choice`; its defaults when absent or undecodable.
RoviroRecognizerSettings nativeRoviroSettings(RoviroModelChoice choice, const UserDefaults& defaults);
// The pop switch: "roviroEnabled" when it holds a Boolean; otherwise the AND of the older
// "nativeRoviroRecognizerEnabled" and "roviroClicksEnabled" (each on when absent or not a
// Boolean). Only with `migrate` true is that AND stored under "roviroEnabled" and the two older
// keys removed; with false nothing is written.
bool roviroEnabled(UserDefaults& defaults, bool migrate);
// The same value, never writing (what `migrate` false gives).
bool roviroEnabled(const UserDefaults& defaults);
// The saved guard settings; all four on when absent or undecodable.
RoviroGuardSettings roviroGuardSettings(const UserDefaults& defaults);
// Decodes guard settings from their JSON: an object of the four required Booleans.
std::expected<RoviroGuardSettings, json::DecodeError> decodeRoviroGuardSettings(const json::Value& value);
// Decodes the per-sound settings map from its JSON: an array alternating a sound label and that
// sound's settings object; every pair must decode (a later repeat of a label wins).
std::expected<RoviroSoundMap<RoviroSoundSettings>, json::DecodeError> decodeRoviroSoundSettings(const json::Value& value);
// The runaway stop's settings, clamped; 6 pops in 5 s when absent or undecodable.
PopRunawaySettings runawaySettings(const UserDefaults& defaults);
// Stores the settings, clamped, as JSON data under "popRunawaySettings". A failed write leaves
// the previous value and is not reported.
void setRunawaySettings(const PopRunawaySettings& settings, UserDefaults& defaults);

// --- switches and the buffer size: the stored Boolean, else the default given ---
bool recognizerEnabled(const UserDefaults& defaults);        // "korvathRecognizerEnabled", false
bool hissRecognizerEnabled(const UserDefaults& defaults);    // "korvathHissRecognizerEnabled", false
bool hissExtendsQuennivar(const UserDefaults& defaults);     // "hissExtendsQuennivar", true
bool hissScrollEnabled(const UserDefaults& defaults);        // "hissScrollEnabled", false
bool hissVisualizationEnabled(const UserDefaults& defaults); // "hissVisualizationEnabled", true
// "audioBufferFrames": 256 and 512 give their size, anything else 1024 frames.
AudioBufferSize audioBufferSize(const UserDefaults& defaults);

// --- writers: JSON data; a failed encoding leaves the stored value as it was ---
void setRoviroGuardSettings(const RoviroGuardSettings& settings, UserDefaults& defaults);
void setNativeRoviroSettings(const RoviroRecognizerSettings& settings, RoviroModelChoice choice, UserDefaults& defaults);

void setRoviroSoundSettings(const RoviroSoundMap<RoviroSoundSettings>& settings, UserDefaults& defaults);
// Stores the choice's raw name under "roviroModel".
void setRoviroModel(RoviroModelChoice choice, UserDefaults& defaults);

// The hiss scroll direction and top speed under "hissScrollSettings"; down at 900 when absent
// or undecodable.
HissScrollSettings hissScrollSettings(const UserDefaults& defaults);
void setHissScrollSettings(const HissScrollSettings& settings, UserDefaults& defaults);

// The cursor cue style of each cue key ("actionCursorStyles", a dictionary of raw style names);
// entries that are not strings or name no style are left out.
std::map<std::string, CursorCueStyle> actionCursorStyles(const UserDefaults& defaults);
void setActionCursorStyles(const std::map<std::string, CursorCueStyle>& styles, UserDefaults& defaults);

// --- one-shot migrations, each behind its Boolean marker key (never cleared) ---

// The cluck's own settings built from the older global cluck keys and the recogniser's cluck
// thresholds, and its cursor cues copied to the per-action keys (marker
// "cluckSoundSettingsMigrated"). The older keys stay.
void migrateCluckSettings(UserDefaults& defaults);
// Gives a stored cluck entry the pop and background veto rules (marker "cluckVetoBlockersMigrated").
void migrateCluckVetoBlockers(UserDefaults& defaults);
// A stored gulp that does nothing inserts the dictation utterance (marker "gulpInsertActionMigrated").
void migrateGulpInsertAction(UserDefaults& defaults);
// The cluck's settings with the pop and background vetoes in place of missing or empty rules;
// both sounds become blockers.
RoviroSoundSettings migratedCluckVetoes(const RoviroSoundSettings& settings);
// The "cluckTargetRecall" field of the stored recogniser settings of `choice`, when there is one.
std::optional<float> legacyCluckTargetRecall(RoviroModelChoice choice, const UserDefaults& defaults);

// The one-shot hiss floor migration (marker "easierHissControlFloorMigrationV1"): on its first
// run it sets the marker and gives the settings with a level floor of exactly -42 dBFS raised
// to the default; otherwise, and for every other field, the settings pass unchanged.
HissDetectorSettings migrateLegacyHissControlFloor(const HissDetectorSettings& settings, UserDefaults& defaults);

}  // namespace BurlixPreferences
}  // namespace burlix
