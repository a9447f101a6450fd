#include "Burlix/settings/SettingsSnapshot.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "Burlix/audio/HissScrollSettings.h"
#include "Burlix/audio/KorvathHissDetector.h"
#include "Burlix/controller/BurlixPreferences.h"
#include "Burlix/controller/BurlixTab.h"
#include "Burlix/actions/CursorCueStyle.h"
#include "Burlix/controller/PopVisualizationSettings.h"
#include "Burlix/controller/RoviroCalibration.h"
#include "Burlix/controller/SettingsPage.h"
#include "Burlix/guards/SpeechGate.h"
#include "Burlix/persistence/DurableIO.h"
#include "Burlix/persistence/StrictJSON.h"
#include "Burlix/popgate/PopRunawaySettings.h"
#include "Burlix/review/CatchUpCorner.h"
#include "Burlix/settings/SettingsRegistry.h"
#include "BurlixCore/recognizer/PartnerLookback.h"
#include "BurlixCore/recognizer/PopDetectorSettings.h"
#include "BurlixCore/recognizer/RoviroSpeechGate.h"
#include "BurlixCore/sound/CaptureNameAdmission.h"
#include "BurlixCore/sound/RoviroModelChoice.h"
#include "BurlixCore/sound/RoviroRecognizerSettings.h"
#include "BurlixCore/sound/RoviroSoundAction.h"
#include "BurlixCore/support/TestRun.h"
#include "Platform/Bundle.h"
#include "Platform/Json.h"
#include "Platform/Text.h"
#include "Platform/Uuid.h"

namespace burlix::SettingsSnapshot {

namespace {

using Value = UserDefaults::Value;
using Kind = UserDefaults::Value::Kind;

const KeySet& onceSet(std::once_flag& once, KeySet*& set, std::initializer_list<const char*> keys) {
    std::call_once(once, [&] { set = new KeySet(keys.begin(), keys.end()); });
    return *set;
}

Failure jsonFailure(std::string message) { return {Failure::Kind::json, std::move(message)}; }

std::string bytesOf(const Value::Data& data) { return std::string(data.begin(), data.end()); }
Value::Data dataOf(std::string_view text) { return Value::Data(text.begin(), text.end()); }

// A number: an integer or a finite double, never a Boolean.
std::optional<double> finiteNumber(const Value& value) {
    if (value.kind() != Kind::integer && value.kind() != Kind::real) return std::nullopt;
    const double number = *value.doubleValue();
    if (!std::isfinite(number)) return std::nullopt;
    return number;
}

bool numberWithin(const Value& value, double lower, double upper) {
    auto number = finiteNumber(value);
    return number && *number >= lower && *number <= upper;
}

template <typename E>
bool rawValueOf(const Value& value) {
    const std::string* text = value.string();
    return text != nullptr && fromRawValue<E>(*text).has_value();
}

bool dictionaryValuesAll(const Value& value, const std::function<bool(const Value&)>& rule) {
    const auto* dictionary = value.dictionary();
    if (dictionary == nullptr) return false;
    return std::all_of(dictionary->begin(), dictionary->end(), [&](const auto& entry) { return rule(entry.second); });
}

bool arrayOfStrings(const Value& value) {
    const auto* array = value.array();
    if (array == nullptr) return false;
    return std::all_of(array->begin(), array->end(), [](const Value& element) { return element.string() != nullptr; });
}

// A URL whose scheme is exactly "http" or "https", with something after the scheme and no
// character a URL cannot hold unescaped.
bool webURL(const std::string& text) {
    const auto colon = text.find(':');
    if (colon == std::string::npos) return false;
    const std::string scheme = text.substr(0, colon);
    if (scheme != "http" && scheme != "https") return false;
    if (colon + 1 >= text.size()) return false;
    return std::none_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte == 0x7F || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' ||
               c == '`' || c == '{' || c == '|' || c == '}';
    });
}

bool specialRuleHolds(std::string_view key, const Value& value) {
    if (key == "outputEchoConfidence") return numberWithin(value, 0.05, 1);
    if (key == "outputEchoWindowSeconds") return numberWithin(value, 0, 0.5);
    if (key == "outputEchoMaximumHoldSeconds") return numberWithin(value, 0, 0.1);
    if (key == "quickLookSilenceFloorDBFS") return numberWithin(value, -100, -30);
    if (key == "quickLookSilenceTailSeconds") return numberWithin(value, 0, 2);
    if (key == "popCardStillSeconds") return numberWithin(value, 1, 30);
    if (key == "audioBufferFrames") {
        auto number = finiteNumber(value);
        return number && (*number == 256 || *number == 512 || *number == 1024);
    }
    if (key == "cluckAction") return rawValueOf<RoviroSoundAction>(value);
    if (key == "cluckCursorStyle") return rawValueOf<CursorCueStyle>(value);
    if (key == "actionCursorStyles") return dictionaryValuesAll(value, rawValueOf<CursorCueStyle>);
    if (key == "heldSoundCueStyles") {
        return dictionaryValuesAll(value, [](const Value& element) {
            const std::string* text = element.string();
            if (text == nullptr) return false;
            for (const char* style : {"halo", "waves", "orbit", "risingZs", "off"}) {
                if (*text == style) return true;
            }
            return false;
        });
    }
    if (key == "popCards") {
        const std::string* text = value.string();
        return text != nullptr && (*text == "off" || *text == "whenStill" || *text == "always");
    }
    if (key == "roviroModel") return rawValueOf<RoviroModelChoice>(value);
    if (key == "selectedBurlixTab") {
        const std::string* text = value.string();
        return text != nullptr && BurlixTab::fromRawValue(*text).has_value();
    }
    if (key == "settingsPage") return rawValueOf<SettingsPage>(value);
    if (key == "speechGate") return rawValueOf<SpeechGate>(value);
    if (key == "catchUpCorner") return rawValueOf<CatchUpCorner>(value);
    if (key == "modelCatalogURL") {
        const std::string* text = value.string();
        return text != nullptr && webURL(*text);
    }
    if (key == "transcriptionModel") {
        const std::string* text = value.string();
        return text != nullptr && !text->empty() && !text::containsWhitespace(*text);
    }
    if (key == "inputGateOffsetsDB") {
        return dictionaryValuesAll(value, [](const Value& element) { return numberWithin(element, -40, 40); });
    }
    if (key == "warnedMicrophones" || key == "silentShadowModels") return arrayOfStrings(value);
    if (key == "shadowModel") {
        const std::string* text = value.string();
        return text != nullptr && !text->empty();
    }
    return false;
}

// The record a JSON-stored key holds, decoded and encoded again: what the program itself
// stores for it. The per-sound settings keep their pairs in the order given.
std::expected<json::Value, json::DecodeError> recordReencoded(std::string_view key, const json::Value& document) {
    const auto encoded = [](const auto& decoded) -> std::expected<json::Value, json::DecodeError> {
        if (!decoded) return std::unexpected(decoded.error());
        return decoded->toJSON();
    };
    if (key == "roviroSoundSettings") {
        if (auto whole = BurlixPreferences::decodeRoviroSoundSettings(document); !whole) {
            return std::unexpected(whole.error());
        }
        json::Value pairs = json::Value::array();
        for (std::size_t index = 0; index < document.size(); index += 2) {
            pairs.push_back(RoviroSound::fromJSON(document[index])->toJSON());
            pairs.push_back(RoviroSoundSettings::fromJSON(document[index + 1])->toJSON());
        }
        return pairs;
    }
    if (key == "detectorSettings") return encoded(PopDetectorSettings::fromJSON(document));
    if (key == "visualizationSettings") return encoded(PopVisualizationSettings::fromJSON(document));
    if (key == "hissDetectorSettings") return encoded(HissDetectorSettings::fromJSON(document));
    if (key == "hissScrollSettings") return encoded(HissScrollSettings::fromJSON(document));
    if (key == "roviroGuardSettings") {
        auto guards = BurlixPreferences::decodeRoviroGuardSettings(document);
        if (!guards) return std::unexpected(guards.error());
        // The guards have no record of their own: their one writer stores them.
        UserDefaults scratch;
        BurlixPreferences::setRoviroGuardSettings(*guards, scratch);
        const auto stored = scratch.data(key);
        auto parsed = json::parse(stored ? bytesOf(*stored) : std::string());
        if (!parsed) return std::unexpected(json::DecodeError{"", parsed.error().message});
        return std::move(*parsed);
    }
    if (key == "roviroGateSettings") return encoded(RoviroSpeechGateSettings::fromJSON(document));
    if (key == "popRunawaySettings") return encoded(PopRunawaySettings::fromJSON(document));
    if (key == "partnerLookbackSettings") return encoded(PartnerLookbackSettings::fromJSON(document));
    auto recognizer = encoded(RoviroRecognizerSettings::fromJSON(document));
    // The one member outside the record that is still read: the cluck's settings migration
    // takes its catch rate from it.
    if (recognizer) {
        if (auto recall = json::optionalFloat(document, "cluckTargetRecall"); recall && *recall) {
            (*recognizer)["cluckTargetRecall"] = document["cluckTargetRecall"];
        }
    }
    return recognizer;
}

std::optional<json::DecodeError> recordDecodeError(std::string_view key, const json::Value& document) {
    auto reencoded = recordReencoded(key, document);
    if (reencoded) return std::nullopt;
    return reencoded.error();
}

// `given` holding only what `known` (its record encoded again) holds: object members `known`
// lacks are left out at every depth; where the two differ in shape, `known` is taken whole.
// Values themselves keep the form they were given in (4 stays 4, not 4.0).
json::Value withoutUnknownMembers(const json::Value& given, const json::Value& known) {
    if (given.is_object() && known.is_object()) {
        json::Value kept = json::Value::object();
        for (auto entry = given.begin(); entry != given.end(); ++entry) {
            const auto match = known.find(entry.key());
            if (match != known.end()) kept[entry.key()] = withoutUnknownMembers(*entry, *match);
        }
        return kept;
    }
    if (given.is_array() && known.is_array() && given.size() == known.size()) {
        json::Value kept = json::Value::array();
        for (std::size_t index = 0; index < given.size(); ++index) {
            kept.push_back(withoutUnknownMembers(given[index], known[index]));
        }
        return kept;
    }
    if (given.is_structured() || known.is_structured()) return known;
    return given;
}

std::expected<void, Failure> validateSoundSettings(std::string_view data) {
    auto document = json::parse(data);
    if (!document) return std::unexpected(jsonFailure(document.error().message));
    if (!document->is_array() || document->size() % 2 != 0) {
        return std::unexpected(Failure::invalid("sound settings must contain label/settings pairs."));
    }
    for (std::size_t index = 0; index < document->size(); index += 2) {
        const auto& label = (*document)[index];
        if (!label.is_string() || !CaptureNameAdmission::sound(label.get_ref<const std::string&>())) {
            return std::unexpected(Failure::invalid("sound settings contain an unsafe sound key."));
        }
    }
    auto decoded = BurlixPreferences::decodeRoviroSoundSettings(*document);
    if (!decoded) return std::unexpected(jsonFailure(decoded.error().describe()));
    for (std::size_t index = 0; index < document->size(); index += 2) {
        const auto& settings = (*document)[index + 1];
        if (!settings.is_object()) continue;
        if (auto checked = SettingsRegistry::validate(settings); !checked) {
            return std::unexpected(
                Failure::invalid((*document)[index].get<std::string>() + ": " + checked.error().message));
        }
    }
    for (const auto& [sound, settings] : *decoded) {
        if (!settings.composite) continue;
        const auto& composite = *settings.composite;
        if (composite.name != sound.rawValue()) {
            return std::unexpected(Failure::invalid("compound name must match its sound settings key."));
        }
        const auto tooLong = Failure::invalid("compound window and component timing exceed capture history.");
        if (composite.pairWindowMs.size() != 2) return std::unexpected(tooLong);
        const double window = composite.pairWindowMs[1] / 1000;
        double timing = 0;
        for (const auto& component : std::set<std::string>(composite.components.begin(), composite.components.end())) {
            const auto stored = decoded->find(RoviroSound(component));
            const RoviroSoundSettings s =
                stored != decoded->end() ? stored->second : RoviroSoundSettings::defaults(RoviroSound(component));
            const double frames = static_cast<double>(s.minFrames.value_or(2));
            const double refractory = s.refractoryMs.value_or(120);
            timing = std::max({timing, (frames - 1) * 0.015, refractory / 1000});
        }
        // Not `!(a <= b)` written as `a > b`: a NaN window must fail too.
        if (!(2 * timing + window <= 7 && window + 0.45 <= 8)) return std::unexpected(tooLong);
    }
    return {};
}

// --- between stored values and JSON ---

std::expected<json::Value, Failure> toJSON(const Value& value) {
    switch (value.kind()) {
        case Kind::boolean: return json::Value(*value.boolValue());
        case Kind::integer: return json::Value(*value.integerValue());
        case Kind::real: return json::Value(*value.doubleValue());
        case Kind::string: return json::Value(*value.string());
        case Kind::data: return std::unexpected(jsonFailure("raw data cannot be written as JSON"));
        case Kind::array: {
            json::Value array = json::Value::array();
            for (const auto& element : *value.array()) {
                auto converted = toJSON(element);
                if (!converted) return converted;
                array.push_back(std::move(*converted));
            }
            return array;
        }
        case Kind::dictionary: {
            json::Value object = json::Value::object();
            for (const auto& [key, element] : *value.dictionary()) {
                auto converted = toJSON(element);
                if (!converted) return converted;
                object[key] = std::move(*converted);
            }
            return object;
        }
    }
    return std::unexpected(jsonFailure("unknown value"));
}

// JSON null has no stored form; it becomes empty data, which no rule of a key that is not
// JSON-stored accepts, so a null is refused with that key's own message.
Value fromJSON(const json::Value& value) {
    if (value.is_boolean()) return Value(value.get<bool>());
    if (value.is_number_integer() && !value.is_number_unsigned()) return Value(value.get<std::int64_t>());
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return Value(static_cast<std::int64_t>(number));
        }
        return Value(static_cast<double>(number));
    }
    if (value.is_number()) return Value(value.get<double>());
    if (value.is_string()) return Value(value.get<std::string>());
    if (value.is_array()) {
        Value::Array array;
        for (const auto& element : value) array.push_back(fromJSON(element));
        return Value(std::move(array));
    }
    if (value.is_object()) {
        Value::Dictionary dictionary;
        for (auto entry = value.begin(); entry != value.end(); ++entry) {
            dictionary.insert_or_assign(entry.key(), fromJSON(*entry));
        }
        return Value(std::move(dictionary));
    }
    return Value(Value::Data{});
}

// The catch rates a snapshot sets, each checked against the calibration of the model it serves
// (the per-sound settings serve the snapshot's live model): one the controller would take a cutoff
// for that lets nothing through is refused before anything is stored. Checked where snapshots come
// in, not where the store's own values go out: a value stored before must never block the export
// or the backup of an import that mends it.
std::expected<void, Failure> checkCatchRates(const Preferences& portable) {
    const auto checked = [](std::string_view key, const json::Value& recall, std::string_view sound,
                            RoviroModelChoice model) -> std::expected<void, Failure> {
        if (!recall.is_number()) return {};
        auto admitted =
            RoviroCalibration::admittedCatchRate(recall.get<double>(), sound, RoviroCalibration::load(model));
        if (admitted) return {};
        return std::unexpected(Failure::invalid(std::string(key) + ": " + std::string(sound) + ": " + admitted.error() + "."));
    };
    const auto document = [&](std::string_view key) -> std::optional<json::Value> {
        const auto found = portable.find(key);
        if (found == portable.end() || found->second.data() == nullptr) return std::nullopt;
        auto parsed = json::parse(bytesOf(*found->second.data()));
        if (!parsed) return std::nullopt;
        return std::move(*parsed);
    };
    for (RoviroModelChoice choice : allCases<RoviroModelChoice>()) {
        const std::string_view key = BurlixPreferences::recognizerSettingsKey(choice);
        const auto recognizer = document(key);
        if (!recognizer || !recognizer->is_object()) continue;
        if (const auto recall = recognizer->find("popTargetRecall"); recall != recognizer->end()) {
            if (auto valid = checked(key, *recall, RoviroSound::pop.rawValue(), choice); !valid) return valid;
        }
    }
    const auto sounds = document("roviroSoundSettings");
    if (!sounds || !sounds->is_array()) return {};
    UserDefaults chosen;
    if (const auto model = portable.find(BurlixPreferences::roviroModelKey); model != portable.end()) {
        (void)chosen.set(model->first, model->second);
    }
    const RoviroModelChoice live = BurlixPreferences::roviroModel(chosen);
    for (std::size_t index = 0; index + 1 < sounds->size(); index += 2) {
        const json::Value& label = (*sounds)[index];
        const json::Value& settings = (*sounds)[index + 1];
        if (!label.is_string() || !settings.is_object()) continue;
        if (const auto recall = settings.find("targetRecall"); recall != settings.end()) {
            if (auto valid = checked("roviroSoundSettings", *recall, label.get_ref<const std::string&>(), live); !valid) {
                return valid;
            }
        }
    }
    return {};
}

std::string backupFileName(std::chrono::system_clock::time_point now) {
    std::string stamp = text::iso8601(now);
    std::replace(stamp.begin(), stamp.end(), ':', '-');
    return "settings-" + stamp + "-" + Uuid::random().uuidString() + ".json";
}

}  // namespace

std::string Failure::description() const {
    return kind == Kind::invalid ? "Invalid Burlix settings snapshot: " + message : message;
}

std::string bundleIdentifier() { return Bundle::infoValue("CFBundleIdentifier").value_or("app.burlix.Burlix"); }

const KeySet& booleanKeys() {
    static std::once_flag once;
    static KeySet* set = nullptr;
    return onceSet(once, set,
                   {"cluckEnabled", "korvathRecognizerEnabled", "korvathHissRecognizerEnabled", "hissScrollEnabled",
                    "hissExtendsQuennivar", "hissVisualizationEnabled", "easierHissControlFloorMigrationV1",
                    "roviroEnabled", "roviroClicksEnabled", "nativeRoviroRecognizerEnabled", "labelPopDetections",
                    "soundBlockersEnabled", "cluckSoundSettingsMigrated", "cluckVetoBlockersMigrated",
                    "gulpInsertActionMigrated", "recordBackgroundSounds", "recordSpeechSamples", "transcribeClips",
                    "catchUpCollapsed", "catchUpAutoCollapsed", "burlixKorvathExpanded", "catchUpNewestOnTop",
                    "modelAutoLatest", "roviroGateEnabled", "speechLightEnabled", "horseSpeechVeto",
                    "horseDoubleSpeechVeto", "roomRelativeDip", "missedCallHotKey", "captureSpeechDropout",
                    "transcribeSpeechDropout", "micSiblingsEnabled", "popDoubleClicks", "missedCallOpensFolder",
                    "partnerLookbackLive", "roviroGateFollowsSpeechLabel", "ignoreQuickLookPlayback",
                    "flacMetadataSync", "observeExternalClipTags", "quietBoostEnabled"});
}

const KeySet& numberKeys() {
    static std::once_flag once;
    static KeySet* set = nullptr;
    return onceSet(once, set,
                   {"falsePositiveBadgeSeconds", "verdictCursorDistance", "catchUpAutoCollapseSeconds",
                    "catchUpSnapDistance", "modelRefreshHours", "missedCallSeconds", "speechDropoutSpacing",
                    "horseSingleExtensionSeconds", "horseDoubleSpeechVetoBeforeMs", "horseDoubleSpeechVetoAfterMs",
                    "horseDoubleSpeechVetoRun", "recordBackgroundSpacing", "recordSpeechSpacing",
                    "recordBackgroundConfidence", "recordSpeechConfidence", "recordBackgroundPower",
                    "recordSpeechPower", "recordBackgroundGap", "recordSpeechGap", "recordSpeechAppleMaximum",
                    "quietBoostFloor"});
}

const KeySet& jsonKeys() {
    static std::once_flag once;
    static KeySet* set = nullptr;
    return onceSet(once, set,
                   {"detectorSettings", "visualizationSettings", "hissDetectorSettings", "hissScrollSettings",
                    "roviroGuardSettings", "nativeRoviroRecognizerSettings", "expandedRoviroRecognizerSettings",
                    "experimentalRoviroRecognizerSettings", "gutturalRoviroRecognizerSettings",
                    "trainedRoviroRecognizerSettings", "roviroSoundSettings", "popRunawaySettings",
                    "roviroGateSettings", "partnerLookbackSettings"});
}

const KeySet& specialPreferenceKeys() {
    static std::once_flag once;
    static KeySet* set = nullptr;
    return onceSet(once, set,
                   {"quickLookSilenceFloorDBFS", "quickLookSilenceTailSeconds", "outputEchoConfidence",
                    "outputEchoWindowSeconds", "outputEchoMaximumHoldSeconds", "audioBufferFrames", "cluckAction",
                    "cluckCursorStyle", "actionCursorStyles", "heldSoundCueStyles", "popCards", "popCardStillSeconds",
                    "roviroModel", "selectedBurlixTab", "settingsPage", "speechGate", "catchUpCorner",
                    "modelCatalogURL", "transcriptionModel", "inputGateOffsetsDB", "warnedMicrophones", "shadowModel",
                    "silentShadowModels"});
}

const KeySet& knownPreferenceKeys() {
    static std::once_flag once;
    static KeySet* set = nullptr;
    std::call_once(once, [] {
        set = new KeySet();
        for (const KeySet* part : {&booleanKeys(), &numberKeys(), &jsonKeys(), &specialPreferenceKeys()}) {
            set->insert(part->begin(), part->end());
        }
    });
    return *set;
}

const KeySet& machineLocalKeys() {
    static std::once_flag once;
    static KeySet* set = nullptr;
    return onceSet(once, set,
                   {"catchUpNudgeX", "catchUpNudgeY", "modelSettingsAppliedNames", "modelSettingsApplications",
                    "shadowScoreboards", "micSiblingChoices", "journalSettingsImportID",
                    "journalSettingsImportVersion", "captureSpeechFlicker", "transcribeSpeechFlicker",
                    "flacMetadataSyncEventID", "flacMetadataSyncStopped", "openAIKeychainDeclined", "triggerLogNode",
                    "triggerLogEnabled", "triggerLogMinutes", "triggerLogName", "triggerLogHistoryQueued",
                    "quickLookGuardOutputs", "quickLookGuardProcesses",
                    // The verdicts' one resend has run on this computer, whatever another one did.
                    "triggerLogVerdictsResent",
                    // Devices and the install policy belong to this computer, not to a snapshot.
                    "inputDeviceUID", "updatesInstallWhenIdle",
                    // Where the OpenAI key is sent: an import must never redirect it.
                    "openAIBaseURL"});
}

bool isSystemKey(std::string_view key) {
    return key.starts_with("NS") || key.starts_with("Apple") || key.starts_with("com.apple.") || key.starts_with("SU");
}

std::expected<Preferences, Failure> portablePreferences(const Preferences& preferences) {
    Preferences portable;
    std::size_t unrecognized = 0;
    for (const auto& [key, value] : preferences) {
        if (isSystemKey(key) || machineLocalKeys().contains(key)) continue;
        if (knownPreferenceKeys().contains(key)) {
            portable.emplace(key, value);
        } else {
            ++unrecognized;
        }
    }
    if (unrecognized > 0) {
        return std::unexpected(Failure::invalid(std::to_string(unrecognized) + " unrecognized preference key" +
                                                (unrecognized == 1 ? "" : "s") +
                                                ". This file may require a newer Burlix."));
    }
    return portable;
}

std::expected<void, Failure> validateStructuredPreference(std::string_view key, std::string_view data) {
    if (key == "roviroSoundSettings") return validateSoundSettings(data);
    auto document = json::parse(data);
    if (!document) return std::unexpected(jsonFailure(document.error().message));
    if (auto error = recordDecodeError(key, *document)) return std::unexpected(jsonFailure(error->describe()));
    for (RoviroModelChoice choice : allCases<RoviroModelChoice>()) {
        if (key != BurlixPreferences::recognizerSettingsKey(choice)) continue;
        // A recogniser record that decodes may still hold numbers no recogniser can match with.
        if (auto checked = SettingsRegistry::validateRecognizer(*document); !checked) {
            return std::unexpected(Failure::invalid(checked.error().message));
        }
    }
    return {};
}

std::expected<void, Failure> validateNativePreferences(const Preferences& preferences) {
    for (const auto& [key, value] : preferences) {
        if (booleanKeys().contains(key)) {
            if (value.kind() != Kind::boolean) return std::unexpected(Failure::invalid(key + " must be a boolean."));
        } else if (jsonKeys().contains(key)) {
            const auto* data = value.data();
            if (data == nullptr) return std::unexpected(Failure::invalid(key + " must be stored as JSON data."));
            if (auto checked = validateStructuredPreference(key, bytesOf(*data)); !checked) {
                if (checked.error().kind == Failure::Kind::invalid) {
                    return std::unexpected(Failure::invalid(key + ": " + checked.error().message));
                }
                return std::unexpected(Failure::invalid(key + " could not be decoded."));
            }
        } else if (numberKeys().contains(key)) {
            auto number = finiteNumber(value);
            if (!number || *number < 0) return std::unexpected(Failure::invalid(key + " must be a non-negative number."));
            const auto row = SettingsRegistry::byID().find(key);
            if (row != SettingsRegistry::byID().end() && row->second->valid && !row->second->valid->contains(*number)) {
                return std::unexpected(Failure::invalid(key + " is outside its valid range."));
            }
        } else if (!specialPreferenceKeys().contains(key) || !specialRuleHolds(key, value)) {
            return std::unexpected(Failure::invalid(key + " has an unsupported value or type."));
        }
    }
    return {};
}

std::expected<std::string, Failure> encodedSnapshot(const Preferences& preferences,
                                                    std::chrono::system_clock::time_point now) {
    auto portable = portablePreferences(preferences);
    if (!portable) return std::unexpected(portable.error());
    if (auto valid = validateNativePreferences(*portable); !valid) return std::unexpected(valid.error());

    json::Value embedded = json::Value::object();
    json::Value markers = json::Value::array();
    for (const auto& [key, value] : *portable) {  // sorted by key already
        if (!jsonKeys().contains(key)) {
            auto converted = toJSON(value);
            if (!converted) return std::unexpected(converted.error());
            embedded[key] = std::move(*converted);
            continue;
        }
        markers.push_back(key);
        const auto* data = value.data();
        if (data == nullptr) return std::unexpected(Failure::invalid(key + " must be stored as JSON data."));
        auto parsed = json::parse(bytesOf(*data));
        if (!parsed) return std::unexpected(jsonFailure(parsed.error().message));
        if (!parsed->is_object() && !parsed->is_array()) {
            return std::unexpected(jsonFailure(key + " does not hold a JSON object or array"));
        }
        embedded[key] = std::move(*parsed);
    }
    json::Value document = json::Value::object();
    document["schemaVersion"] = 1;
    document["bundleIdentifier"] = bundleIdentifier();
    document["capturedAt"] = text::iso8601(now);
    document["jsonEncodedPreferenceKeys"] = std::move(markers);
    document["preferences"] = std::move(embedded);
    auto text = json::pretty(document);
    if (!text) return std::unexpected(jsonFailure(text.error().message));
    return std::move(*text);
}

std::expected<Preferences, Failure> decode(std::string_view bytes) {
    const auto parsed = json::parse(bytes);
    if (!parsed) return std::unexpected(Failure::invalid("the file must contain valid JSON."));
    if (!parsed->is_object()) return std::unexpected(Failure::invalid("the file must contain a JSON object."));
    // A key named twice would make the file mean two things; the general reader keeps the last.
    auto strict = StrictJSON::object(bytes);
    if (!strict) return std::unexpected(Failure::invalid("the file must contain valid JSON."));
    const json::Value& document = *strict;

    const auto identifier = document.find("bundleIdentifier");
    if (identifier == document.end() || !identifier->is_string() || identifier->get<std::string>() != bundleIdentifier()) {
        return std::unexpected(Failure::invalid("bundleIdentifier must be " + bundleIdentifier() + "."));
    }
    if (const auto version = document.find("schemaVersion"); version != document.end()) {
        if (!version->is_number() || version->get<double>() != 1) {
            return std::unexpected(Failure::invalid("unsupported schemaVersion; expected 1."));
        }
    }
    const auto preferences = document.find("preferences");
    if (preferences == document.end() || !preferences->is_object()) {
        return std::unexpected(Failure::invalid("preferences must be an object."));
    }
    const auto markerList = document.find("jsonEncodedPreferenceKeys");
    std::set<std::string> markers;
    bool markersValid = markerList != document.end() && markerList->is_array();
    if (markersValid) {
        for (const auto& marker : *markerList) {
            if (!marker.is_string() || !markers.insert(marker.get<std::string>()).second) {
                markersValid = false;
                break;
            }
        }
    }
    if (!markersValid) {
        return std::unexpected(Failure::invalid("jsonEncodedPreferenceKeys must be an array of unique key names."));
    }

    // Filter on the keys first: unrecognised keys fail before any value is looked at.
    Preferences named;
    for (auto entry = preferences->begin(); entry != preferences->end(); ++entry) {
        named.emplace(entry.key(), Value(false));
    }
    if (auto filtered = portablePreferences(named); !filtered) return std::unexpected(filtered.error());

    std::set<std::string> present;
    Preferences portable;
    for (auto entry = preferences->begin(); entry != preferences->end(); ++entry) {
        const std::string& key = entry.key();
        if (!knownPreferenceKeys().contains(key) || machineLocalKeys().contains(key) || isSystemKey(key)) continue;
        if (jsonKeys().contains(key)) {
            present.insert(key);
        } else {
            portable.insert_or_assign(key, fromJSON(*entry));
        }
    }
    if (present != markers) {
        std::vector<std::string> missing;
        std::set_difference(present.begin(), present.end(), markers.begin(), markers.end(), std::back_inserter(missing));
        std::vector<std::string> unexpected;
        std::set_difference(markers.begin(), markers.end(), present.begin(), present.end(),
                            std::back_inserter(unexpected));
        std::vector<std::string> parts;
        if (!missing.empty()) {
            std::string part = "missing markers: ";
            for (std::size_t index = 0; index < missing.size(); ++index) part += (index ? ", " : "") + missing[index];
            parts.push_back(std::move(part));
        }
        if (!unexpected.empty()) parts.push_back("unexpected markers: " + std::to_string(unexpected.size()));
        std::string message = "incorrect JSON storage markers (";
        for (std::size_t index = 0; index < parts.size(); ++index) message += (index ? "; " : "") + parts[index];
        return std::unexpected(Failure::invalid(message + ")."));
    }
    for (const auto& key : present) {
        const auto& value = (*preferences)[key];
        if (!value.is_object() && !value.is_array()) {
            return std::unexpected(Failure::invalid(key + " must contain a JSON object or array."));
        }
        auto compact = json::compact(value);
        if (!compact) return std::unexpected(jsonFailure(compact.error().message));
        portable.insert_or_assign(key, Value(dataOf(*compact)));
    }
    if (auto valid = validateNativePreferences(portable); !valid) return std::unexpected(valid.error());
    if (auto valid = checkCatchRates(portable); !valid) return std::unexpected(valid.error());
    // Members a record does not know are not carried into the store: nothing reads them, and
    // a large one would only make the store too large to read back.
    for (const auto& key : present) {
        const auto& value = (*preferences)[key];
        auto known = recordReencoded(key, value);
        if (!known) return std::unexpected(jsonFailure(known.error().describe()));
        auto compact = json::compact(withoutUnknownMembers(value, *known));
        if (!compact) return std::unexpected(jsonFailure(compact.error().message));
        portable.insert_or_assign(key, Value(dataOf(*compact)));
    }
    return portable;
}

std::filesystem::path defaultBackupDirectory() {
    return TestRun::applicationSupport() / "Burlix" / "Settings Backups";
}

std::expected<std::filesystem::path, Failure> restore(const Preferences& preferences, UserDefaults& defaults,
                                                      std::optional<std::filesystem::path> backupDirectory) {
    auto portable = portablePreferences(preferences);
    if (!portable) return std::unexpected(portable.error());
    if (auto valid = validateNativePreferences(*portable); !valid) return std::unexpected(valid.error());

    const Preferences current = defaults.persistentDomain();
    Preferences replaced;
    for (const auto& [key, value] : current) {
        if (!knownPreferenceKeys().contains(key)) replaced.emplace(key, value);
    }
    for (const auto& [key, value] : *portable) replaced.insert_or_assign(key, value);

    auto backup = encodedSnapshot(current);
    if (!backup) return std::unexpected(backup.error());

    const std::filesystem::path folder = backupDirectory.value_or(defaultBackupDirectory());
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return std::unexpected(Failure{Failure::Kind::file, error.message()});
    const std::filesystem::path backupFile = folder / backupFileName(std::chrono::system_clock::now());
    if (auto written = DurableIO::write(*backup, backupFile); !written) {
        return std::unexpected(Failure{Failure::Kind::file, written.error().describe()});
    }

    // The store measures the file before it writes it and refuses one it could not read back
    // (which would lose every setting at the next start); the values were checked, so that is
    // the only value it refuses. Then nothing changed but the backup, which goes again.
    if (auto set = defaults.setPersistentDomain(replaced);
        !set && set.error().kind == UserDefaults::Error::Kind::invalidValue) {
        std::filesystem::remove(backupFile, error);
        return std::unexpected(Failure{Failure::Kind::refused,
                                       "Settings were not imported: " + set.error().message + ". Nothing was changed."});
    }
    // Any other failed write stays in memory; the synchronisation below reports it.
    if (auto synced = defaults.synchronize(); !synced) {
        return std::unexpected(Failure{Failure::Kind::unavailable, synced.error().message});
    }
    // Success is what the store gives back when it reads its file again.
    if (auto reread = defaults.synchronize(); !reread) {
        return std::unexpected(Failure{Failure::Kind::unavailable, reread.error().message});
    }
    const Preferences stored = defaults.persistentDomain();
    for (const auto& key : knownPreferenceKeys()) {
        const auto wanted = replaced.find(key);
        const auto found = stored.find(key);
        const bool same = wanted == replaced.end() ? found == stored.end()
                                                   : found != stored.end() && found->second == wanted->second;
        if (!same) {
            return std::unexpected(Failure{Failure::Kind::notStored,
                                           "Settings were written but could not be read back from the preferences file (" +
                                               key + " differs). The earlier settings are in " +
                                               TestRun::abbreviatingWithTilde(backupFile) + "."});
        }
    }
    return backupFile;
}

}  // namespace burlix::SettingsSnapshot
