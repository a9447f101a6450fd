#include "BurlixCore/library/ModelCard.h"

#include <set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "BurlixCore/recognizer/BlockedCaptureCategory.h"
#include "BurlixCore/sound/CaptureNameAdmission.h"
#include "BurlixCore/support/FieldDecoder.h"
#include "BurlixCore/support/Hashing.h"
#include "Platform/Text.h"

namespace burlix {
namespace {

std::string indexed(std::string_view path, std::size_t index) { return fmt::format("{}[{}]", path, index); }

std::string keyed(std::string_view path, std::string_view key) { return fmt::format("{}.{}", path, key); }

// sound name → (setting key → value), from an object of objects.
std::expected<ModelCard::Settings, json::DecodeError> decodeSettings(const json::Value& value, std::string_view path) {
    if (auto object = json::requireObject(value, path); !object) return std::unexpected(object.error());
    ModelCard::Settings settings;
    for (const auto& [sound, perSound] : value.items()) {
        const std::string soundPath = keyed(path, sound);
        if (auto object = json::requireObject(perSound, soundPath); !object) return std::unexpected(object.error());
        ModelCard::SoundSettings decoded;
        for (const auto& [key, setting] : perSound.items()) {
            auto read = ModelSettingValue::fromJSON(setting);
            if (!read) return std::unexpected(read.error().under(keyed(soundPath, key)));
            decoded.emplace(key, std::move(*read));
        }
        settings.emplace(sound, std::move(decoded));
    }
    return settings;
}

json::Value encodeSettings(const ModelCard::Settings& settings) {
    json::Value object = json::Value::object();
    for (const auto& [sound, perSound] : settings) {
        json::Value encoded = json::Value::object();
        for (const auto& [key, value] : perSound) encoded[key] = value.toJSON();
        object[sound] = std::move(encoded);
    }
    return object;
}

bool isAdmissibleSoundText(const ModelSettingValue& value) {
    const auto* text = std::get_if<std::string>(&value.value);
    return text != nullptr && CaptureNameAdmission::sound(*text);
}

bool isBlockedCaptureCategory(const ModelSettingValue& value) {
    const auto* text = std::get_if<std::string>(&value.value);
    return text != nullptr && fromRawValue<BlockedCaptureCategory>(*text).has_value();
}

// Keeps, in order, the elements of an array value that `keep` accepts; other values unchanged.
template <typename Keep>
void filterArray(ModelCard::SoundSettings& settings, const std::string& key, Keep keep) {
    auto found = settings.find(key);
    if (found == settings.end()) return;
    auto* elements = std::get_if<ModelSettingValue::Array>(&found->second.value);
    if (elements == nullptr) return;
    ModelSettingValue::Array kept;
    for (const auto& element : *elements) {
        if (keep(element)) kept.push_back(element);
    }
    *elements = std::move(kept);
}

// Whether a per-sound "composite" object may stay: not empty, an array of admissible
// "components", and a "name" that is absent or an admissible text.
bool isAdmissibleCompositeSetting(const ModelSettingValue::Object& composite) {
    if (composite.empty()) return false;
    auto components = composite.find("components");
    if (components == composite.end()) return false;
    const auto* elements = std::get_if<ModelSettingValue::Array>(&components->second.value);
    if (elements == nullptr) return false;
    for (const auto& element : *elements) {
        if (!isAdmissibleSoundText(element)) return false;
    }
    auto name = composite.find("name");
    return name == composite.end() || isAdmissibleSoundText(name->second);
}

// Recommended settings without inadmissible sound names: entries of refused sounds go, and in
// each remaining entry the values of "blockedBy", "blockedCaptures", "blockerRules" and
// "composite" lose the names they may not hold. Logs nothing.
ModelCard::Settings admittingSettingsNames(const ModelCard::Settings& settings) {
    ModelCard::Settings cleaned;
    for (const auto& [sound, perSound] : settings) {
        if (!CaptureNameAdmission::sound(sound)) continue;
        ModelCard::SoundSettings kept = perSound;
        filterArray(kept, "blockedBy", isAdmissibleSoundText);
        filterArray(kept, "blockedCaptures", [](const ModelSettingValue& element) {
            return isAdmissibleSoundText(element) && isBlockedCaptureCategory(element);
        });
        if (auto rules = kept.find("blockerRules"); rules != kept.end()) {
            if (auto* members = std::get_if<ModelSettingValue::Object>(&rules->second.value)) {
                std::erase_if(*members, [](const auto& member) { return !CaptureNameAdmission::sound(member.first); });
            }
        }
        if (auto composite = kept.find("composite"); composite != kept.end()) {
            const auto* object = std::get_if<ModelSettingValue::Object>(&composite->second.value);
            if (object != nullptr && !isAdmissibleCompositeSetting(*object)) kept.erase(composite);
        }
        cleaned.emplace(sound, std::move(kept));
    }
    return cleaned;
}

}  // namespace

// --- ModelSettingValue ----------------------------------------------------------------------

json::Value ModelSettingValue::toJSON() const {
    struct Encode {
        json::Value operator()(std::nullptr_t) const { return nullptr; }
        json::Value operator()(bool flag) const { return flag; }
        json::Value operator()(double number) const { return number; }
        json::Value operator()(const std::string& text) const { return text; }
        json::Value operator()(const Array& elements) const {
            json::Value array = json::Value::array();
            for (const auto& element : elements) array.push_back(element.toJSON());
            return array;
        }
        json::Value operator()(const Object& members) const {
            json::Value object = json::Value::object();
            for (const auto& [key, member] : members) object[key] = member.toJSON();
            return object;
        }
    };
    return std::visit(Encode{}, value);
}

std::expected<ModelSettingValue, json::DecodeError> ModelSettingValue::fromJSON(const json::Value& value) {
    if (value.is_null()) return ModelSettingValue{};
    if (value.is_boolean()) return ModelSettingValue{value.get<bool>()};
    if (value.is_number()) return ModelSettingValue{value.get<double>()};
    if (value.is_string()) return ModelSettingValue{value.get<std::string>()};
    if (value.is_array()) {
        Array elements;
        for (std::size_t i = 0; i < value.size(); ++i) {
            auto element = fromJSON(value[i]);
            if (!element) return std::unexpected(element.error().under(indexed("", i)));
            elements.push_back(std::move(*element));
        }
        return ModelSettingValue{std::move(elements)};
    }
    if (value.is_object()) {
        Object members;
        for (const auto& [key, member] : value.items()) {
            auto decoded = fromJSON(member);
            if (!decoded) return std::unexpected(decoded.error().under(key));
            members.emplace(key, std::move(*decoded));
        }
        return ModelSettingValue{std::move(members)};
    }
    return std::unexpected(json::DecodeError{"", "expected an object"});
}

// --- ModelCard: coding ----------------------------------------------------------------------

json::Value ModelCard::toJSON() const {
    json::Value object = json::Value::object();
    object["name"] = name;
    if (purpose) object["purpose"] = *purpose;
    if (hold) object["hold"] = *hold;
    if (labels) object["labels"] = *labels;
    if (context) object["context"] = *context;
    if (published) object["published"] = *published;
    if (trained) object["trained"] = *trained;
    if (settings) object["settings"] = encodeSettings(*settings);
    if (previousSettings) {
        json::Value list = json::Value::array();
        for (const auto& earlier : *previousSettings) list.push_back(encodeSettings(earlier));
        object["previousSettings"] = std::move(list);
    }
    if (sounds) {
        json::Value infos = json::Value::object();
        for (const auto& [sound, info] : *sounds) infos[sound] = info.toJSON();
        object["sounds"] = std::move(infos);
    }
    if (composite) object["composite"] = composite->toJSON();
    return object;
}

std::expected<ModelCard, json::DecodeError> ModelCard::fromJSON(const json::Value& value) {
    if (auto object = json::requireObject(value); !object) return std::unexpected(object.error());
    json::FieldDecoder take;
    ModelCard card;
    card.name = take(json::requireString(value, "name"));
    card.purpose = take(json::optionalString(value, "purpose"));
    card.hold = take(json::optionalString(value, "hold"));
    if (const auto* list = take(json::optionalArray(value, "labels"))) {
        card.labels = take(json::asStringArray(*list, "labels"));
    }
    if (const auto* list = take(json::optionalArray(value, "context"))) {
        std::vector<std::int64_t> integers;
        for (std::size_t i = 0; i < list->size(); ++i) integers.push_back(take(json::asInt((*list)[i], indexed("context", i))));
        card.context = std::move(integers);
    }
    card.published = take(json::optionalString(value, "published"));
    card.trained = take(json::optionalString(value, "trained"));
    if (const auto* object = take(json::optionalObjectMember(value, "settings"))) {
        card.settings = take(decodeSettings(*object, "settings"));
    }
    if (const auto* list = take(json::optionalArray(value, "previousSettings"))) {
        std::vector<Settings> earlier;
        for (std::size_t i = 0; i < list->size(); ++i) earlier.push_back(take(decodeSettings((*list)[i], indexed("previousSettings", i))));
        card.previousSettings = std::move(earlier);
    }
    if (const auto* object = take(json::optionalObjectMember(value, "sounds"))) {
        std::map<std::string, ModelSoundInfo> infos;
        for (const auto& [sound, info] : object->items()) {
            auto decoded = ModelSoundInfo::fromJSON(info);
            if (!decoded) take.fail(decoded.error().under(keyed("sounds", sound)));
            else infos.emplace(sound, std::move(*decoded));
        }
        card.sounds = std::move(infos);
    }
    card.composite = take(json::optionalRecord<ShadowCompositeDefinition>(value, "composite"));
    if (take.failed()) return std::unexpected(take.error());
    return card;
}

// --- ModelCard: derived values --------------------------------------------------------------

std::optional<Clock::Date> ModelCard::date() const { return date(ModelCardDateParser::shared()); }

std::optional<Clock::Date> ModelCard::date(ModelCardDateParser& parser) const {
    if (trained) return parser.date(*trained);
    if (published) return parser.date(*published);
    return std::nullopt;
}

std::string ModelCard::title(const Clock& clock) const {
    const auto when = date();
    if (!when) return outputName();
    const text::CivilTime civil = text::civilTime(*when, text::Zone::local);
    const text::CivilTime today = text::civilTime(clock.now(), text::Zone::local);
    // The POSIX locale's "h:mma" with its AM/PM marker in lower case.
    const int hour = civil.hour % 12 == 0 ? 12 : civil.hour % 12;
    const std::string_view marker = civil.hour < 12 ? "am" : "pm";
    const std::string_view month = text::abbreviatedMonth(civil.month);
    const std::string formatted =
        civil.year == today.year
            ? fmt::format("{} {}, {}:{:02}{}", month, civil.day, hour, civil.minute, marker)
            : fmt::format("{} {}, {:04}, {}:{:02}{}", month, civil.day, civil.year, hour, civil.minute, marker);
    return outputName() + " \u00B7 " + formatted;
}

std::optional<std::string> ModelCard::about() const {
    std::vector<std::string> parts;
    if (isHeld()) parts.push_back("Held from auto-latest: " + *hold);
    if (purpose) parts.push_back(*purpose);
    if (parts.empty()) return std::nullopt;
    std::string joined = parts.front();
    for (std::size_t i = 1; i < parts.size(); ++i) joined += "\n\n" + parts[i];
    return joined;
}

bool ModelCard::isHeld() const { return hold && !hold->empty(); }

std::string ModelCard::outputName() const { return CaptureNameAdmission::modelOutput(name); }

ModelCard ModelCard::admittingSoundNames() const {
    std::set<std::string> candidates;
    if (labels) candidates.insert(labels->begin(), labels->end());
    if (settings) {
        for (const auto& entry : *settings) candidates.insert(entry.first);
    }
    if (sounds) {
        for (const auto& entry : *sounds) candidates.insert(entry.first);
    }
    const std::set<std::string> admitted = CaptureNameAdmission::admittedSounds(candidates, true);

    ModelCard cleaned = *this;
    if (labels) {
        std::vector<std::string> kept;
        for (const auto& label : *labels) {
            if (admitted.contains(label)) kept.push_back(label);
        }
        cleaned.labels = std::move(kept);
    }
    if (settings) cleaned.settings = admittingSettingsNames(*settings);
    if (sounds) std::erase_if(*cleaned.sounds, [&](const auto& entry) { return !admitted.contains(entry.first); });
    if (previousSettings) {
        for (auto& earlier : *cleaned.previousSettings) earlier = admittingSettingsNames(earlier);
    }
    if (composite) {
        bool admissible = CaptureNameAdmission::sound(composite->name);
        for (const auto& component : composite->components) admissible = admissible && CaptureNameAdmission::sound(component);
        if (!admissible) cleaned.composite.reset();
    }
    return cleaned;
}

// --- ModelCardDateParser --------------------------------------------------------------------

ModelCardDateParser& ModelCardDateParser::shared() {
    static ModelCardDateParser parser;
    return parser;
}

std::optional<Clock::Date> ModelCardDateParser::date(std::string_view text) {
    std::lock_guard guard(lock_);
    if (auto found = values_.find(std::string(text)); found != values_.end()) return found->second;
    if (!formatterReady_) {
        formatterReady_ = true;
        ++statistics_.formatterCreations;
    }
    ++statistics_.parseAttempts;
    auto parsed = text::parseISO8601(text, text::FractionalSeconds::omitted);
    // Emptied whole rather than evicting entry by entry: simple, and cards carry few dates.
    if (values_.size() >= cacheLimit) values_.clear();
    values_.emplace(std::string(text), parsed);
    return parsed;
}

ModelCardDateParser::Statistics ModelCardDateParser::statistics() const {
    std::lock_guard guard(lock_);
    return statistics_;
}

}  // namespace burlix

// --- hashing --------------------------------------------------------------------------------

namespace {

using burlix::combineHash;

std::size_t hashText(const std::string& text) { return std::hash<std::string>{}(text); }

std::size_t hashOptionalText(const std::optional<std::string>& text) { return text ? hashText(*text) + 1 : 0; }

std::size_t hashSettings(const burlix::ModelCard::Settings& settings) {
    std::size_t seed = settings.size();
    for (const auto& [sound, perSound] : settings) {
        combineHash(seed, hashText(sound));
        for (const auto& [key, value] : perSound) {
            combineHash(seed, hashText(key));
            combineHash(seed, std::hash<burlix::ModelSettingValue>{}(value));
        }
    }
    return seed;
}

}  // namespace

std::size_t std::hash<burlix::ModelSettingValue>::operator()(const burlix::ModelSettingValue& value) const noexcept {
    using Value = burlix::ModelSettingValue;
    struct Hash {
        std::size_t operator()(std::nullptr_t) const { return 0; }
        std::size_t operator()(bool flag) const { return flag ? 1 : 0; }
        std::size_t operator()(double number) const { return burlix::hashNumber(number); }
        std::size_t operator()(const std::string& text) const { return hashText(text); }
        std::size_t operator()(const Value::Array& elements) const {
            std::size_t seed = elements.size();
            for (const auto& element : elements) combineHash(seed, std::hash<Value>{}(element));
            return seed;
        }
        std::size_t operator()(const Value::Object& members) const {
            std::size_t seed = members.size();
            for (const auto& [key, member] : members) {
                combineHash(seed, hashText(key));
                combineHash(seed, std::hash<Value>{}(member));
            }
            return seed;
        }
    };
    std::size_t seed = value.value.index();
    combineHash(seed, std::visit(Hash{}, value.value));
    return seed;
}

std::size_t std::hash<burlix::ModelCard>::operator()(const burlix::ModelCard& card) const noexcept {
    std::size_t seed = hashText(card.name);
    combineHash(seed, hashOptionalText(card.purpose));
    combineHash(seed, hashOptionalText(card.hold));
    combineHash(seed, card.labels.has_value());
    if (card.labels) {
        for (const auto& label : *card.labels) combineHash(seed, hashText(label));
    }
    combineHash(seed, card.context.has_value());
    if (card.context) {
        for (auto entry : *card.context) combineHash(seed, std::hash<std::int64_t>{}(entry));
    }
    combineHash(seed, hashOptionalText(card.published));
    combineHash(seed, hashOptionalText(card.trained));
    combineHash(seed, card.settings ? hashSettings(*card.settings) + 1 : 0);
    combineHash(seed, card.previousSettings.has_value());
    if (card.previousSettings) {
        for (const auto& earlier : *card.previousSettings) combineHash(seed, hashSettings(earlier));
    }
    combineHash(seed, card.sounds.has_value());
    if (card.sounds) {
        for (const auto& [sound, info] : *card.sounds) {
            combineHash(seed, hashText(sound));
            combineHash(seed, std::hash<burlix::ModelSoundInfo>{}(info));
        }
    }
    combineHash(seed, card.composite ? std::hash<burlix::ShadowCompositeDefinition>{}(*card.composite) + 1 : 0);
    return seed;
}
