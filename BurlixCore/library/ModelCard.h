#pragma once
// Model cards: the description of one Roviro model outside its manifest and weights, read from a
// model folder's "card.json" and from the entries of the model catalogue.
//
// - ModelSettingValue: one JSON value inside a card's recommended settings.
// - ModelCard: the card itself, with its derived title, description, date and held flag, and the
//   cleaning step `admittingSoundNames` that removes every sound name that may not be used.
// - ModelCardDateParser: the shared, lock-guarded, caching parser of the cards' date texts.
//
// Cards and setting values are immutable values: copied freely, compared structurally, shared
// across threads. Reading a card validates JSON types only; names are cleaned afterwards.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "BurlixCore/library/ModelSoundInfo.h"
#include "BurlixCore/sound/ShadowCompositeDefinition.h"
#include "Platform/Clock.h"
#include "Platform/Json.h"

namespace burlix {

// A JSON value inside a card's recommended settings. Numbers are held and compared as doubles.
struct ModelSettingValue {
    using Array = std::vector<ModelSettingValue>;
    using Object = std::map<std::string, ModelSettingValue>;

    // nullptr is JSON null.
    std::variant<std::nullptr_t, bool, double, std::string, Array, Object> value = nullptr;

    json::Value toJSON() const;
    // Null, Boolean, number, string, array and object, in that order of attempts; nested values
    // the same way.
    static std::expected<ModelSettingValue, json::DecodeError> fromJSON(const json::Value& value);

    bool operator==(const ModelSettingValue&) const = default;
};

class ModelCardDateParser;

struct ModelCard {
    // One sound's recommended settings: a settings key of RoviroSoundSettings → its value.
    using SoundSettings = std::map<std::string, ModelSettingValue>;
    // Recommended settings: sound name → that sound's settings.
    using Settings = std::map<std::string, SoundSettings>;

    std::string name;                      // also the model's folder name in the library
    std::optional<std::string> purpose = {};    // free text
    std::optional<std::string> hold = {};       // why the model is held from latest-model following
    std::optional<std::vector<std::string>> labels = {};
    std::optional<std::vector<std::int64_t>> context = {};  // carried unchanged, never interpreted
    std::optional<std::string> published = {};  // date texts
    std::optional<std::string> trained = {};
    std::optional<Settings> settings = {};
    std::optional<std::vector<Settings>> previousSettings = {};
    std::optional<std::map<std::string, ModelSoundInfo>> sounds = {};
    std::optional<ShadowCompositeDefinition> composite = {};

    // JSON keys are the field names. Writing emits "name" always and every other key only when
    // present. Reading ignores unknown keys; an absent or null optional key is absent; a missing
    // or null "name" or a value of the wrong JSON type (a fraction in "context", a malformed
    // "composite" included) fails the whole card.
    json::Value toJSON() const;
    static std::expected<ModelCard, json::DecodeError> fromJSON(const json::Value& value);

    // The card's date: `trained` when present (a `trained` text that does not parse gives
    // nothing, whatever `published` holds), else `published`; parsed through `parser`.
    std::optional<Clock::Date> date() const;
    std::optional<Clock::Date> date(ModelCardDateParser& parser) const;

    // `outputName`, then " · " and the date as "Mar 2, 5:05pm" (with the year, "Mar 2, 2025,
    // 5:05pm", when the date is not in the current year), in the local time zone; the output
    // name alone without a date. `clock` says what "now" is.
    std::string title(const Clock& clock = Clock::system()) const;

    // "Held from auto-latest: " + hold (when held), then the purpose (when present, even empty),
    // joined by a blank line; nothing when neither part exists.
    std::optional<std::string> about() const;

    // Whether `hold` is present and not empty.
    bool isHeld() const;

    // The form of the name that may appear in clip names and metadata.
    std::string outputName() const;

    // A copy without inadmissible sound names: labels, settings and display information keep
    // only admissible names (one log line "[Burlix] Ignored %d unsafe sound names" counting the
    // distinct refused names of labels, settings keys and sounds keys); a composite survives
    // only when its name and components are admissible; settings values naming sounds are
    // cleaned too (see the .cpp). Every other field is copied unchanged.
    ModelCard admittingSoundNames() const;

    bool operator==(const ModelCard&) const = default;
};

// Parses the cards' date texts (ISO 8601 internet date-times without fractional seconds) and
// remembers every result, valid or not, so a text is parsed once per process. The cache is
// emptied whole when it reaches `cacheLimit` entries. Every member takes `lock_`; any thread.
class ModelCardDateParser {
public:
    static constexpr std::size_t cacheLimit = 16384;

    struct Statistics {
        std::int64_t parseAttempts = 0;       // parses performed (cache misses); never reset
        std::int64_t formatterCreations = 0;  // at most 1 per parser
        bool operator==(const Statistics&) const = default;
    };

    // The process-wide parser, created on first use.
    static ModelCardDateParser& shared();

    ModelCardDateParser() = default;
    ModelCardDateParser(const ModelCardDateParser&) = delete;
    ModelCardDateParser& operator=(const ModelCardDateParser&) = delete;

    // The date of `text`, or nothing when it does not parse (also when cached as invalid).
    std::optional<Clock::Date> date(std::string_view text);

    Statistics statistics() const;

private:
    mutable std::mutex lock_;
    bool formatterReady_ = false;  // guarded by lock_; the parser's set-up, done by the first parse
    std::unordered_map<std::string, std::optional<Clock::Date>> values_;  // guarded by lock_
    Statistics statistics_;                                               // guarded by lock_
};

}  // namespace burlix

template <>
struct std::hash<burlix::ModelSettingValue> {
    std::size_t operator()(const burlix::ModelSettingValue& value) const noexcept;
};

template <>
struct std::hash<burlix::ModelCard> {
    std::size_t operator()(const burlix::ModelCard& card) const noexcept;
};
