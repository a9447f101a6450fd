// Recommended settings: a trained model's card may recommend per-sound settings. While the
// trained model is live they are applied, but a value the user changed after the model last set
// it stays the user's. A durable record per card tells the two apart; the log says what happened.
#include <array>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "Burlix/settings/SettingsPatch.h"
#include "Burlix/controller/BurlixController.h"
#include "Burlix/controller/RoviroCalibration.h"
#include "BurlixCore/telemetry/WatchSection.h"
#include "Burlix/models/ModelSettingsApplication.h"
#include "BurlixCore/library/ModelCard.h"
#include "BurlixCore/sound/CaptureNameAdmission.h"
#include "BurlixCore/sound/RoviroSoundRegistry.h"

namespace burlix {

namespace {

using Fields = ModelSettingsApplication::Fields;

// Timing a compound's components are recommended when the card sets none of their own.
constexpr std::array<std::pair<std::string_view, double>, 3> componentDefaults{{
    {"minFrames", 2},
    {"rearmMs", 45},
    {"refractoryMs", 120},
}};

// A key whose value the user owns holds back the recommended keys that would move it.
struct LinkedKey {
    std::string_view key;
    std::vector<std::string_view> yielding;
};
const std::array<LinkedKey, 4> linkedKeys{{
    {"confidence", {"targetRecall"}},
    {"continuationConfidence", {"confidence", "targetRecall"}},
    {"continuationPower", {"power"}},
    {"targetRecall", {"confidence"}},
}};

ModelSettingValue valueIn(const Fields& fields, std::string_view key) {
    const auto found = fields.find(std::string(key));
    return found != fields.end() ? found->second : ModelSettingValue{};
}

std::optional<ModelSettingValue> presentIn(const Fields& fields, std::string_view key) {
    const auto found = fields.find(std::string(key));
    if (found == fields.end()) return std::nullopt;
    return found->second;
}

// The value one recommendation gives a key: merged alone into the sound's defaults, then read
// back from the flattened result (null when the key is then absent). Depends on nothing the user
// set. None when it does not merge or flatten.
std::optional<ModelSettingValue> canonicalValue(const RoviroSound& sound, const std::string& key,
                                                const json::Value& value) {
    json::Value patch = json::Value::object();
    patch[key] = value;
    auto merged = SettingsPatch::merged(RoviroSoundSettings::defaults(sound), patch);
    if (!merged) return std::nullopt;
    auto fields = ModelSettingsApplication::fields(*merged);
    if (!fields) return std::nullopt;
    return valueIn(*fields, key);
}

// The accepted recommendations of a card and their canonical values. They depend only on the
// recommendations, the sounds' defaults and which sounds exist (registered labels only ever
// grow), so the last result is kept: a catalogue change that leaves the card as it was costs
// no merging.
struct Canonical {
    ModelCard::Settings recommendations;
    std::size_t knownSounds = 0;
    std::int64_t unsupported = 0;
    ModelSettingsApplication::SoundFields values;
    std::vector<std::pair<RoviroSound, json::Value>> queue;
};

Canonical canonicalRecommendations(const ModelCard::Settings& recommendations) {
    static std::mutex lock;
    static std::optional<Canonical> last;
    const std::size_t knownSounds = RoviroSoundRegistry::shared().extraSounds().size();
    {
        std::lock_guard guard(lock);
        if (last && last->knownSounds == knownSounds && last->recommendations == recommendations) return *last;
    }
    Canonical result{recommendations, knownSounds, 0, {}, {}};
    for (const auto& [soundName, settings] : recommendations) {
        const std::optional<RoviroSound> sound = RoviroSound::fromRawValue(soundName);
        if (!sound || !sound->usesRecognitionSettings()) {
            ++result.unsupported;
            continue;
        }
        Fields values;
        json::Value accepted = json::Value::object();
        for (const auto& [key, value] : settings) {
            const json::Value raw = value.toJSON();
            auto canonicalOne = canonicalValue(*sound, key, raw);
            if (!canonicalOne) {
                ++result.unsupported;
                continue;
            }
            values.insert_or_assign(key, std::move(*canonicalOne));
            accepted[key] = raw;
        }
        // A catch rate sets the cutoff itself.
        if (const auto recall = accepted.find("targetRecall"); recall != accepted.end() && !recall->is_null()) {
            accepted.erase("confidence");
            values.erase("confidence");
        }
        if (accepted.empty()) continue;
        result.values.insert_or_assign(soundName, std::move(values));
        result.queue.emplace_back(*sound, std::move(accepted));
    }
    std::lock_guard guard(lock);
    last = result;
    return result;
}

// One application of one card: what the steps share.
struct Application {
    const ModelCard& card;
    bool force;
    bool appliedBefore = false;
    std::optional<ModelSettingsApplication> previous;

    std::optional<ModelSettingValue> recorded(const std::string& sound, std::string_view key) const {
        if (!previous) return std::nullopt;
        const auto found = previous->values.find(sound);
        if (found == previous->values.end()) return std::nullopt;
        return presentIn(found->second, key);
    }

    // Whether `v` is what the card recommended for the key before (its earlier recommendations),
    // or, when it never said, the sound's default.
    bool matchesBaseline(const RoviroSound& sound, std::string_view key, const ModelSettingValue& v,
                         const Fields& defaultFields) const {
        if (card.previousSettings && !card.previousSettings->empty()) {
            for (const ModelCard::Settings& earlier : *card.previousSettings) {
                const auto forSound = earlier.find(sound.rawValue());
                if (forSound == earlier.end()) continue;
                const auto recommended = forSound->second.find(std::string(key));
                if (recommended == forSound->second.end()) continue;
                if (canonicalValue(sound, std::string(key), recommended->second.toJSON()) == v) return true;
            }
            return false;
        }
        return valueIn(defaultFields, key) == v;
    }

    // Whether the model still owns the key, so that a new recommendation may replace its value.
    bool modelOwns(const RoviroSound& sound, std::string_view key, const RoviroSoundSettings& current,
                   const Fields& currentFields, const Fields& defaultFields) const {
        if (!appliedBefore || force) return true;
        if (key == "confidence" && current.targetRecall) {
            // A cutoff derived from a catch rate belongs to whoever set the catch rate.
            const ModelSettingValue recall = valueIn(currentFields, "targetRecall");
            if (const auto was = recorded(sound.rawValue(), "targetRecall")) {
                if (*was == recall) return true;
            } else if (matchesBaseline(sound, "targetRecall", recall, defaultFields)) {
                return true;
            }
        }
        const ModelSettingValue v = valueIn(currentFields, key);
        if (const auto was = recorded(sound.rawValue(), key)) return *was == v;
        return matchesBaseline(sound, key, v, defaultFields);
    }
};

}  // namespace

bool BurlixController::applyActiveModelSettings(bool force) {
    WatchSection section(collaborators_.detection.watch, [] { return std::string("applyActiveModelSettings"); });
    if (isShuttingDown) return false;
    if (*roviroModel != RoviroModelChoice::trained) return false;
    ControllerEvents& events = *collaborators_.events;
    const std::optional<std::string> name = events.activeModelName();
    if (!name) return false;
    const std::optional<ModelCard> card = events.modelCard(*name);
    if (!card) return false;
    RoviroSoundRegistry::shared().registerLabels(card->labels.value_or(std::vector<std::string>{}));
    RoviroSoundRegistry::shared().setInfo(card->sounds.value_or(std::map<std::string, ModelSoundInfo>{}));
    return applyRecommendedSettings(*card, force);
}

json::Value BurlixController::recommendedChanges(const json::Value& changes, const RoviroSound& sound) const {
    json::Value result = changes;
    if (!result.is_object()) return json::Value::object();
    if (const auto recall = result.find("targetRecall"); recall != result.end()) {
        if (!recall->is_null()) result.erase("confidence");
        return result;
    }
    const bool followsRecall = sound == RoviroSound::pop ? nativeRoviroSettings->popTargetRecall.has_value()
                                                         : settingsFor(sound).targetRecall.has_value();
    if (followsRecall) result.erase("confidence");
    return result;
}

bool BurlixController::applyRecommendedSettings(const ModelCard& given, bool force) {
    const std::string model = CaptureNameAdmission::modelOutput(given.name);
    auto failed = [&] {
        recordModelSettings("Model settings " + model + " failed");
        refreshLiveCompounds(false);
        return false;
    };
    auto finish = [&](bool result) {
        refreshLiveCompounds(false);
        return result;
    };

    // 1–3: the admitted card, its labels and its compound definitions.
    const ModelCard card = given.admittingSoundNames();
    RoviroSoundRegistry& registry = RoviroSoundRegistry::shared();
    registry.registerLabels(card.labels.value_or(std::vector<std::string>{}));
    std::set<std::string> labels;
    for (const std::string& label : card.labels ? *card.labels : ModelChoice::labels(*roviroModel)) labels.insert(label);
    const std::vector<ShadowCompositeDefinition> definitions = ShadowCompositeConfiguration::definitions(&card, labels);
    {
        std::map<std::string, ShadowCompositeDefinition> byName;
        std::vector<std::string> names;
        for (const ShadowCompositeDefinition& definition : definitions) {
            byName.insert_or_assign(definition.name, definition);
            names.push_back(definition.name);
        }
        setModelCompoundDefinitions(std::move(byName));
        registry.registerLabels(names);
    }

    // 4: the recommendations, with each compound and its components' default timing.
    ModelCard::Settings recommendations = card.settings.value_or(ModelCard::Settings{});
    for (const ShadowCompositeDefinition& definition : definitions) {
        if (auto composite = ModelSettingValue::fromJSON(definition.toJSON())) {
            recommendations[definition.name].insert_or_assign("composite", std::move(*composite));
        }
        for (const std::string& component : definition.components) {
            for (const auto& [key, value] : componentDefaults) {
                recommendations[component].try_emplace(std::string(key), ModelSettingValue{value});
            }
        }
    }
    // 5
    const bool anything = std::any_of(recommendations.begin(), recommendations.end(),
                                      [](const auto& entry) { return !entry.second.empty(); });
    if (!anything) return finish(false);

    // 6: what was applied before.
    Application application{card, force, false, std::nullopt};
    std::map<std::string, ModelSettingsApplication> records;
    if (const auto stored = defaults().data(ModelSettingsApplication::applicationsKey)) {
        auto decoded = ModelSettingsApplication::decodeRecords(
            std::string_view(reinterpret_cast<const char*>(stored->data()), stored->size()));
        if (!decoded) return failed();
        records = std::move(*decoded);
    }
    if (const auto found = records.find(card.name); found != records.end()) application.previous = found->second;
    std::set<std::string> appliedNames;
    if (const auto stored = defaults().array(ModelSettingsApplication::appliedNamesKey)) {
        for (const UserDefaults::Value& each : *stored) {
            if (const std::string* text = each.string()) appliedNames.insert(*text);
        }
    }
    application.appliedBefore = application.previous.has_value() || appliedNames.contains(card.name);

    // 7: the canonical value of every accepted recommendation; the rest is unsupported.
    Canonical canonicalized = canonicalRecommendations(recommendations);
    const std::int64_t unsupported = canonicalized.unsupported;
    const ModelSettingsApplication::SoundFields& canonical = canonicalized.values;
    std::vector<std::pair<RoviroSound, json::Value>>& queue = canonicalized.queue;

    // 8–9: unchanged recommendations are in force already.
    const auto digest = ModelSettingsApplication::digestOf(canonical);
    if (!digest) return failed();
    if (!force && application.previous && application.previous->digest == *digest) return finish(true);
    // 10–11
    if (unsupported > 0) {
        recordModelSettings("Model settings " + model + " skipped: " + std::to_string(unsupported) +
                            " unsupported entries");
    }
    ModelSettingsApplication::SoundFields values =
        application.previous ? application.previous->values : ModelSettingsApplication::SoundFields{};
    if (queue.empty()) return finish(false);

    // 12: each sound, keeping what the user owns.
    bool appliedAny = false;
    for (auto& [sound, accepted] : queue) {
        const std::string& soundName = sound.rawValue();
        const RoviroSoundSettings current = settingsFor(sound);
        const auto currentFields = ModelSettingsApplication::fields(current);
        const auto defaultFields = ModelSettingsApplication::fields(RoviroSoundSettings::defaults(sound));
        if (!currentFields || !defaultFields) return failed();
        auto keep = [&](std::string_view key) {
            recordModelSettings("Model settings " + model + " kept user value: " + soundName + "." + std::string(key));
        };
        auto owns = [&](std::string_view key) {
            return application.modelOwns(sound, key, current, *currentFields, *defaultFields);
        };

        json::Value changes = accepted;
        if (application.appliedBefore && !force) {
            std::vector<std::string> keys;
            for (const auto& [key, value] : accepted.items()) keys.push_back(key);
            for (const std::string& key : keys) {
                if (owns(key)) continue;
                changes.erase(key);
                keep(key);
            }
        }
        if (const auto recall = changes.find("targetRecall");
            recall != changes.end() && !recall->is_null() && !owns("confidence")) {
            changes.erase("targetRecall");
            keep("confidence");
        }
        changes = recommendedChanges(changes, sound);

        // The merged settings with the changes, the calibrated cutoff and the normalisation.
        auto project = [&](const json::Value& patch) -> std::optional<RoviroSoundSettings> {
            auto merged = SettingsPatch::merged(current, patch);
            if (!merged) return std::nullopt;
            const bool recall = patch.contains("targetRecall");
            if (recall && merged->targetRecall) {
                if (const auto calibration = RoviroCalibration::load(*roviroModel)) {
                    if (const auto point = calibration->point(soundName, *merged->targetRecall)) {
                        merged->confidence = point->cutoff;
                    }
                }
            }
            return normalizedRoviroSoundSettings(*merged, sound, recall);
        };

        // A change that would move a linked value the user owns is withdrawn.
        for (bool removed = true; removed;) {
            removed = false;
            const auto projected = project(changes);
            if (!projected) return failed();
            const auto projectedFields = ModelSettingsApplication::fields(*projected);
            if (!projectedFields) return failed();
            for (const LinkedKey& linked : linkedKeys) {
                if (presentIn(*projectedFields, linked.key) == presentIn(*currentFields, linked.key)) continue;
                if (owns(linked.key)) continue;
                for (std::string_view key : linked.yielding) {
                    if (!changes.contains(std::string(key))) continue;
                    changes.erase(std::string(key));
                    keep(linked.key);
                    removed = true;
                }
            }
            changes = recommendedChanges(changes, sound);
        }
        if (changes.empty()) continue;

        const auto projected = project(changes);
        if (!projected) return failed();
        setRoviroSoundSettings(*projected, sound, changes.contains("targetRecall"));
        const auto after = ModelSettingsApplication::fields(settingsFor(sound));
        if (!after) return failed();
        std::set<std::string> touched;
        for (const auto& [key, value] : changes.items()) touched.insert(key);
        for (const auto& [key, value] : *after) {
            if (presentIn(*currentFields, key) != std::optional(value)) touched.insert(key);
        }
        for (const auto& [key, value] : *currentFields) {
            if (!after->contains(key)) touched.insert(key);
        }
        Fields& recorded = values[soundName];
        for (const std::string& key : touched) recorded.insert_or_assign(key, valueIn(*after, key));
        const auto soundDigest = ModelSettingsApplication::digestOf({{soundName, *after}});
        if (!soundDigest) return failed();
        recordModelSettings("Model settings " + model + " sound=" + soundName + " applied digest=" + *soundDigest);
        appliedAny = true;
    }

    // 13: the record of this application.
    if (!appliedAny) return finish(false);
    records.insert_or_assign(card.name, ModelSettingsApplication{*digest, std::move(values)});
    const auto data = ModelSettingsApplication::canonicalData(ModelSettingsApplication::recordsJSON(records));
    if (!data) return failed();
    (void)defaults().set(ModelSettingsApplication::applicationsKey,
                         UserDefaults::Value::Data(data->begin(), data->end()));
    appliedNames.insert(card.name);
    UserDefaults::Value::Array names;
    for (const std::string& name : appliedNames) names.emplace_back(name);
    (void)defaults().set(ModelSettingsApplication::appliedNamesKey, std::move(names));
    return finish(true);
}

}  // namespace burlix
