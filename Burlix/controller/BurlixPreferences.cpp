#include "Burlix/controller/BurlixPreferences.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>

#include "Burlix/settings/SettingsRegistry.h"
#include "BurlixCore/library/TrainedRoviroModel.h"
#include "BurlixCore/sound/RoviroBlockerRule.h"
#include "BurlixCore/sound/RoviroSoundAction.h"
#include "Platform/Json.h"
#include "Platform/LogOnce.h"

namespace burlix::BurlixPreferences {

namespace {

constexpr std::string_view legacyRecognizerEnabledKey = "nativeRoviroRecognizerEnabled";
constexpr std::string_view legacyClicksEnabledKey = "roviroClicksEnabled";

// The JSON document stored as data under `key`; none when absent, not data or not JSON.
std::optional<json::Value> storedJSON(const UserDefaults& defaults, std::string_view key) {
    auto data = defaults.data(key);
    if (!data) return std::nullopt;
    auto parsed = json::parse(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

// Stores `value` as compact JSON data; a value JSON cannot carry stores nothing.
void storeJSON(std::string_view key, const json::Value& value, UserDefaults& defaults) {
    auto text = json::compact(value);
    if (!text) return;
    (void)defaults.set(key, UserDefaults::Value::Data(text->begin(), text->end()));
}

constexpr std::string_view hissFloorMigrationKey = "easierHissControlFloorMigrationV1";
constexpr std::string_view cluckSettingsMarker = "cluckSoundSettingsMigrated";
constexpr std::string_view cluckVetoMarker = "cluckVetoBlockersMigrated";
constexpr std::string_view gulpInsertMarker = "gulpInsertActionMigrated";
constexpr std::string_view hissScrollSettingsKey = "hissScrollSettings";
constexpr std::string_view actionCursorStylesKey = "actionCursorStyles";

std::expected<RoviroGuardSettings, json::DecodeError> decodeGuards(const json::Value& value) {
    if (auto object = json::requireObject(value); !object) return std::unexpected(object.error());
    RoviroGuardSettings settings;
    for (auto [key, field] : {std::pair{"typing", &settings.typing}, std::pair{"speech", &settings.speech},
                              std::pair{"meeting", &settings.meeting}, std::pair{"korvath", &settings.korvath}}) {
        // Every switch is optional: one missing (a value written before the switch existed)
        // reads as on, so an older value never turns a guard off.
        auto flag = json::optionalBool(value, key);
        if (!flag) return std::unexpected(flag.error());
        *field = flag->value_or(true);
    }
    return settings;
}

}  // namespace

std::string_view recognizerSettingsKey(RoviroModelChoice choice) {
    switch (choice) {
        case RoviroModelChoice::standard: return "nativeRoviroRecognizerSettings";
        case RoviroModelChoice::expanded: return "expandedRoviroRecognizerSettings";
        case RoviroModelChoice::experimental: return "experimentalRoviroRecognizerSettings";
        case RoviroModelChoice::guttural: return "gutturalRoviroRecognizerSettings";
        case RoviroModelChoice::trained: return "trainedRoviroRecognizerSettings";
    }
    return "nativeRoviroRecognizerSettings";
}

RoviroSoundMap<RoviroSoundSettings> roviroSoundSettings(const UserDefaults& defaults) {
    auto document = storedJSON(defaults, roviroSoundSettingsKey);
    if (!document || !document->is_array() || document->size() % 2 != 0) return {};
    RoviroSoundMap<RoviroSoundSettings> result;
    for (std::size_t i = 0; i < document->size(); i += 2) {
        auto sound = RoviroSound::fromJSON((*document)[i]);
        auto settings = RoviroSoundSettings::fromJSON((*document)[i + 1]);
        // The whole map decodes or none of it does.
        if (!sound || !settings) return {};
        result.insert_or_assign(*sound, *settings);
    }
    return result;
}

std::expected<RoviroGuardSettings, json::DecodeError> decodeRoviroGuardSettings(const json::Value& value) {
    return decodeGuards(value);
}

std::expected<RoviroSoundMap<RoviroSoundSettings>, json::DecodeError> decodeRoviroSoundSettings(const json::Value& value) {
    if (!value.is_array()) return std::unexpected(json::DecodeError{"", "expected an array"});
    if (value.size() % 2 != 0) return std::unexpected(json::DecodeError{"", "expected label/settings pairs"});
    RoviroSoundMap<RoviroSoundSettings> result;
    for (std::size_t i = 0; i < value.size(); i += 2) {
        auto sound = RoviroSound::fromJSON(value[i]);
        if (!sound) return std::unexpected(sound.error().under("[" + std::to_string(i) + "]"));
        auto settings = RoviroSoundSettings::fromJSON(value[i + 1]);
        if (!settings) return std::unexpected(settings.error().under("[" + std::to_string(i + 1) + "]"));
        result.insert_or_assign(*sound, *settings);
    }
    return result;
}

RoviroModelChoice roviroModel(const UserDefaults& defaults) {
    auto text = defaults.string(roviroModelKey);
    if (!text) return RoviroModelChoice::standard;
    auto choice = fromRawValue<RoviroModelChoice>(*text);
    if (!choice) return RoviroModelChoice::standard;
    if (*choice == RoviroModelChoice::trained && TrainedRoviroModel::hasInvalidName()) return RoviroModelChoice::standard;
    return *choice;
}

RoviroRecognizerSettings nativeRoviroSettings(RoviroModelChoice choice, const UserDefaults& defaults) {
    if (auto document = storedJSON(defaults, recognizerSettingsKey(choice))) {
        if (auto settings = RoviroRecognizerSettings::fromJSON(*document)) {
            // A stored number outside its range (an edited file, an older program) would leave a
            // recogniser that never fires: the choice's defaults stand in, and the log says why.
            auto checked = SettingsRegistry::validateRecognizer(settings->toJSON());
            if (checked) return *settings;
            logLineOnce("recognizer-settings-refused", recognizerSettingsKey(choice),
                        {{"key", recognizerSettingsKey(choice)}, {"reason", checked.error().message}});
        }
    }
    return RoviroRecognizerSettings::defaults(choice);
}

bool roviroEnabled(const UserDefaults& defaults) {
    if (auto stored = defaults.boolean(roviroEnabledKey)) return *stored;
    return defaults.boolean(legacyRecognizerEnabledKey).value_or(true) &&
           defaults.boolean(legacyClicksEnabledKey).value_or(true);
}

bool roviroEnabled(UserDefaults& defaults, bool migrate) {
    if (auto stored = defaults.boolean(roviroEnabledKey)) return *stored;
    const bool enabled = roviroEnabled(std::as_const(defaults));
    if (migrate) {
        // A store that cannot be written keeps the change in memory and writes it later.
        (void)defaults.set(roviroEnabledKey, enabled);
        (void)defaults.remove(legacyRecognizerEnabledKey);
        (void)defaults.remove(legacyClicksEnabledKey);
    }
    return enabled;
}

RoviroGuardSettings roviroGuardSettings(const UserDefaults& defaults) {
    if (auto document = storedJSON(defaults, roviroGuardSettingsKey)) {
        if (auto settings = decodeGuards(*document)) return *settings;
    }
    return {};
}

PopRunawaySettings runawaySettings(const UserDefaults& defaults) {
    if (auto document = storedJSON(defaults, runawaySettingsKey)) {
        if (auto settings = PopRunawaySettings::fromJSON(*document)) return *settings;
    }
    return {};
}

void setRunawaySettings(const PopRunawaySettings& settings, UserDefaults& defaults) {
    auto text = json::compact(settings.clamped().toJSON());
    if (!text) return;
    (void)defaults.set(runawaySettingsKey, UserDefaults::Value::Data(text->begin(), text->end()));
}

bool recognizerEnabled(const UserDefaults& defaults) { return defaults.boolean("korvathRecognizerEnabled").value_or(false); }
bool hissRecognizerEnabled(const UserDefaults& defaults) {
    return defaults.boolean("korvathHissRecognizerEnabled").value_or(false);
}
bool hissExtendsQuennivar(const UserDefaults& defaults) { return defaults.boolean("hissExtendsQuennivar").value_or(true); }
bool hissScrollEnabled(const UserDefaults& defaults) { return defaults.boolean("hissScrollEnabled").value_or(false); }
bool hissVisualizationEnabled(const UserDefaults& defaults) {
    return defaults.boolean("hissVisualizationEnabled").value_or(true);
}

AudioBufferSize audioBufferSize(const UserDefaults& defaults) {
    auto frames = defaults.integer("audioBufferFrames");
    return frames ? burlix::audioBufferSize(*frames) : AudioBufferSize::frames1024;
}

void setRoviroGuardSettings(const RoviroGuardSettings& settings, UserDefaults& defaults) {
    json::Value value = json::Value::object();
    value["typing"] = settings.typing;
    value["speech"] = settings.speech;
    value["meeting"] = settings.meeting;
    value["korvath"] = settings.korvath;
    storeJSON(roviroGuardSettingsKey, value, defaults);
}

void setNativeRoviroSettings(const RoviroRecognizerSettings& settings, RoviroModelChoice choice, UserDefaults& defaults) {
    storeJSON(recognizerSettingsKey(choice), settings.toJSON(), defaults);
}

void setRoviroSoundSettings(const RoviroSoundMap<RoviroSoundSettings>& settings, UserDefaults& defaults) {
    // Keys that are not strings are coded as one array alternating key and value.
    json::Value pairs = json::Value::array();
    for (const auto& [sound, soundSettings] : settings) {
        pairs.push_back(sound.toJSON());
        pairs.push_back(soundSettings.toJSON());
    }
    storeJSON(roviroSoundSettingsKey, pairs, defaults);
}

void setRoviroModel(RoviroModelChoice choice, UserDefaults& defaults) {
    (void)defaults.set(roviroModelKey, std::string(rawValue(choice)));
}

HissScrollSettings hissScrollSettings(const UserDefaults& defaults) {
    if (auto document = storedJSON(defaults, hissScrollSettingsKey)) {
        if (auto settings = HissScrollSettings::fromJSON(*document)) return *settings;
    }
    return {};
}

void setHissScrollSettings(const HissScrollSettings& settings, UserDefaults& defaults) {
    storeJSON(hissScrollSettingsKey, settings.toJSON(), defaults);
}

std::map<std::string, CursorCueStyle> actionCursorStyles(const UserDefaults& defaults) {
    std::map<std::string, CursorCueStyle> styles;
    auto stored = defaults.dictionary(actionCursorStylesKey);
    if (!stored) return styles;
    for (const auto& [key, value] : *stored) {
        const std::string* name = value.string();
        if (!name) continue;
        if (auto style = fromRawValue<CursorCueStyle>(*name)) styles.emplace(key, *style);
    }
    return styles;
}

void setActionCursorStyles(const std::map<std::string, CursorCueStyle>& styles, UserDefaults& defaults) {
    UserDefaults::Dictionary stored;
    for (const auto& [key, style] : styles) stored.emplace(key, std::string(rawValue(style)));
    (void)defaults.set(actionCursorStylesKey, std::move(stored));
}

std::optional<float> legacyCluckTargetRecall(RoviroModelChoice choice, const UserDefaults& defaults) {
    auto document = storedJSON(defaults, recognizerSettingsKey(choice));
    if (!document || !document->is_object()) return std::nullopt;
    auto recall = json::optionalFloat(*document, "cluckTargetRecall");
    if (!recall) return std::nullopt;
    return *recall;
}

void migrateCluckSettings(UserDefaults& defaults) {
    if (defaults.boolean(cluckSettingsMarker).value_or(false)) return;
    RoviroSoundMap<RoviroSoundSettings> sounds = roviroSoundSettings(defaults);
    const RoviroModelChoice choice = roviroModel(defaults);
    const RoviroRecognizerSettings recognizer = nativeRoviroSettings(choice, defaults);
    const RoviroSound& cluck = RoviroSound::cluck;
    auto found = sounds.find(cluck);
    RoviroSoundSettings settings = found != sounds.end() ? found->second : RoviroSoundSettings::defaults(cluck);

    if (auto enabled = defaults.boolean("cluckEnabled")) {
        settings.enabled = *enabled;
    } else {
        settings.enabled = roviroEnabled(defaults, true);
    }
    const auto action = defaults.string("cluckAction");
    settings.action = action ? fromRawValue<RoviroSoundAction>(*action).value_or(RoviroSoundAction::none)
                             : RoviroSoundAction::none;
    settings.confidence = recognizer.cluckProbabilityThreshold;
    settings.power = recognizer.cluckPowerThreshold;
    settings.repeatCooldownSeconds = static_cast<float>(recognizer.cluckCooldownSeconds);
    settings.targetRecall = legacyCluckTargetRecall(choice, defaults);
    settings.blockedBy = roviroGuardSettings(defaults).speech ? RoviroSoundSet{RoviroSound::speech} : RoviroSoundSet{};
    settings.blockDurationSeconds = 0.5f;
    sounds.insert_or_assign(cluck, settings);
    setRoviroSoundSettings(sounds, defaults);

    std::map<std::string, CursorCueStyle> styles = actionCursorStyles(defaults);
    const auto legacyName = defaults.string("cluckCursorStyle");
    const std::optional<CursorCueStyle> legacy = legacyName ? fromRawValue<CursorCueStyle>(*legacyName) : std::nullopt;
    // These styles are answers to a particular action, not a look to carry over.
    const bool legacyCarries = legacy && *legacy != CursorCueStyle::nothingToInsert &&
                               *legacy != CursorCueStyle::pending && *legacy != CursorCueStyle::speechBlocked;
    for (const RoviroSoundAction soundAction : allCases<RoviroSoundAction>()) {
        const std::string name(rawValue(soundAction));
        const std::string newKey = "roviro.cluck." + name;
        if (styles.contains(newKey)) continue;
        if (auto old = styles.find("cluck." + name); old != styles.end()) {
            styles.emplace(newKey, old->second);
        } else if (legacyCarries && !SoundAction::handlesSpeech(soundAction)) {
            styles.emplace(newKey, *legacy);
        }
    }
    setActionCursorStyles(styles, defaults);
    (void)defaults.set(cluckSettingsMarker, true);
}

RoviroSoundSettings migratedCluckVetoes(const RoviroSoundSettings& settings) {
    RoviroSoundSettings migrated = settings;
    const RoviroSound& cluck = RoviroSound::cluck;
    RoviroSoundSet blockers = settings.blockers(cluck);
    for (const auto& [sound, veto] : {std::pair{RoviroSound::pop, RoviroBlockerRule::cluckPopVeto},
                                      std::pair{RoviroSound::background, RoviroBlockerRule::cluckBackgroundVeto}}) {
        const std::optional<RoviroBlockerRule> rule = migrated.blockerRule(sound);
        if (!rule || !rule->vetoes()) {
            RoviroBlockerRule placed = veto;
            if (blockers.contains(sound)) placed.recognitionHold = true;
            migrated.setBlockerRule(placed, sound);
        }
        blockers.insert(sound);
    }
    migrated.blockedBy = blockers;
    return migrated;
}

void migrateCluckVetoBlockers(UserDefaults& defaults) {
    if (defaults.boolean(cluckVetoMarker).value_or(false)) return;
    RoviroSoundMap<RoviroSoundSettings> sounds = roviroSoundSettings(defaults);
    if (auto cluck = sounds.find(RoviroSound::cluck); cluck != sounds.end()) {
        cluck->second = migratedCluckVetoes(cluck->second);
        setRoviroSoundSettings(sounds, defaults);
    }
    (void)defaults.set(cluckVetoMarker, true);
}

void migrateGulpInsertAction(UserDefaults& defaults) {
    if (defaults.boolean(gulpInsertMarker).value_or(false)) return;
    RoviroSoundMap<RoviroSoundSettings> sounds = roviroSoundSettings(defaults);
    if (auto gulp = sounds.find(RoviroSound::gulp); gulp != sounds.end() && gulp->second.action == RoviroSoundAction::none) {
        gulp->second.action = RoviroSoundAction::insertQuennivarUtterance;
        setRoviroSoundSettings(sounds, defaults);
    }
    (void)defaults.set(gulpInsertMarker, true);
}

HissDetectorSettings migrateLegacyHissControlFloor(const HissDetectorSettings& settings, UserDefaults& defaults) {
    if (defaults.boolean(hissFloorMigrationKey).value_or(false)) return settings;
    (void)defaults.set(hissFloorMigrationKey, true);
    HissDetectorSettings migrated = settings;
    // The old floor was too hard to reach; only the exact old default moves.
    if (migrated.quietPowerDBFS == -42.0f) migrated.quietPowerDBFS = HissDetectorSettings::defaults().quietPowerDBFS;
    return migrated;
}

}  // namespace burlix::BurlixPreferences
