#include "BurlixCore/sound/RoviroSound.h"

#include <algorithm>
#include <array>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "BurlixCore/sound/RoviroSoundRegistry.h"
#include "BurlixCore/library/TrainedModelFacts.h"

namespace burlix {
namespace {

struct CatalogueEntry {
    std::string_view rawValue;
    std::string_view title;
    std::string_view plural;
    bool continuous;
};

// The built-in catalogue in its fixed order.
constexpr std::array<CatalogueEntry, 17> kCatalogue{{
    {"pop", "Pop", "pops", false},
    {"cluck", "Cluck", "clucks", false},
    {"hiss", "Hiss", "hisses", true},
    {"hum", "Hum", "hums", true},
    {"shush", "Shush", "shushes", true},
    {"horse_call", "Horse call", "horse calls", false},
    {"rolling-rs", "Rolling R", "rolling R sounds", true},
    {"gulp", "Gulp", "gulps", false},
    {"guttural", "Guttural", "guttural sounds", true},
    {"blowing_air_through_lips", "Blow through lips", "blows through the lips", true},
    {"f_blowing_through_teeth", "F through teeth", "F sounds through the teeth", true},
    {"zzh", "Zzh", "zzh sounds", true},
    {"bell", "Bell", "bell sounds", false},
    {"bell2", "Bell 2", "bell 2 sounds", false},
    {"harmonica", "Harmonica", "harmonica sounds", true},
    {"speech", "Speech", "speech", true},
    {"background", "Background", "background sounds", true},
}};

struct Tables {
    std::vector<RoviroSound> builtIn;
    std::unordered_map<std::string_view, const CatalogueEntry*> byRawValue;
};

// Built once, on first use; the function-local static makes concurrent first use safe.
const Tables& tables() {
    static const Tables instance = [] {
        Tables t;
        for (const auto& entry : kCatalogue) {
            t.builtIn.emplace_back(std::string(entry.rawValue));
            t.byRawValue.emplace(entry.rawValue, &entry);
        }
        return t;
    }();
    return instance;
}

const CatalogueEntry* catalogueEntry(std::string_view rawValue) {
    const auto& byRawValue = tables().byRawValue;
    auto found = byRawValue.find(rawValue);
    return found == byRawValue.end() ? nullptr : found->second;
}

std::string lowercasedASCII(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

}  // namespace

std::optional<RoviroSound> RoviroSound::fromRawValue(std::string_view text) {
    if (catalogueEntry(text) != nullptr) return RoviroSound(std::string(text));
    auto& registry = RoviroSoundRegistry::shared();
    if (registry.contains(text)) return RoviroSound(std::string(text));
    // Computing the trained summary registers the trained model's labels; the registry lock is
    // not held here because registration takes it.
    (void)TrainedModelHook::summary();
    if (registry.contains(text)) return RoviroSound(std::string(text));
    return std::nullopt;
}

const std::vector<RoviroSound>& RoviroSound::builtIn() { return tables().builtIn; }

std::vector<RoviroSound> RoviroSound::allCases() {
    std::vector<RoviroSound> all = builtIn();
    auto extras = RoviroSoundRegistry::shared().extraSounds();
    all.insert(all.end(), std::make_move_iterator(extras.begin()), std::make_move_iterator(extras.end()));
    return all;
}

bool RoviroSound::isBuiltIn() const { return catalogueEntry(rawValue_) != nullptr; }

bool RoviroSound::isContinuous() const {
    if (const auto* entry = catalogueEntry(rawValue_)) return entry->continuous;
    auto info = RoviroSoundRegistry::shared().info(rawValue_);
    return info && info->continuous.value_or(false);
}

bool RoviroSound::isBlockerOnly() const { return rawValue_ == "speech" || rawValue_ == "background"; }

bool RoviroSound::isMatchedGenerically() const { return rawValue_ != "pop" && rawValue_ != "cluck"; }

bool RoviroSound::usesRecognitionSettings() const { return rawValue_ != "pop"; }

bool RoviroSound::usesSoundActions() const {
    return rawValue_ != "pop" && rawValue_ != "speech" && rawValue_ != "background";
}

std::string RoviroSound::title() const {
    if (const auto* entry = catalogueEntry(rawValue_)) return std::string(entry->title);
    if (auto info = RoviroSoundRegistry::shared().info(rawValue_); info && info->title) return *info->title;
    return title(rawValue_);
}

std::string RoviroSound::plotName() const {
    if (rawValue_ == "rolling-rs") return "rolling R";
    return lowercasedASCII(title());
}

std::string RoviroSound::plotPlural() const {
    if (const auto* entry = catalogueEntry(rawValue_)) return std::string(entry->plural);
    if (auto info = RoviroSoundRegistry::shared().info(rawValue_); info && info->plural) return *info->plural;
    return lowercasedASCII(title()) + "s";
}

std::string RoviroSound::title(std::string_view label) {
    std::string result(label);
    std::replace(result.begin(), result.end(), '_', ' ');
    std::replace(result.begin(), result.end(), '-', ' ');
    // Every label that can become a registered sound is lower-case ASCII, so an ASCII upper-case
    // of the first character is the whole case mapping needed; other first characters stay.
    if (!result.empty() && result[0] >= 'a' && result[0] <= 'z') {
        result[0] = static_cast<char>(result[0] - 'a' + 'A');
    }
    return result;
}

json::Value RoviroSound::toJSON() const { return json::Value(rawValue_); }

std::expected<RoviroSound, json::DecodeError> RoviroSound::fromJSON(const json::Value& value) {
    auto text = json::asString(value);
    if (!text) return std::unexpected(text.error());
    return RoviroSound(std::move(*text));
}

}  // namespace burlix
