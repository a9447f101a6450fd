#pragma once
// ShadowDay records: one day log of one shadow model (`Day`), the counts of one live model and
// sound in it (`Tally`) and its disagreements and shadow sounds (`Event`), with their JSON form
// and the day files that hold them ("<Shadows>/<day>/<model>.json").
//
// Day files are meant for people and tools: pretty-printed with sorted keys, dates as ISO 8601
// texts in UTC without fractions. The journal's own state files keep the same records compactly,
// with dates as seconds since 2001 (`DateCoding::referenceSeconds`).
//
// Plain values and pure functions, any thread. `safeModel` and `publicDay` are the identity checks
// every reader and writer applies before it trusts a name or a day.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Burlix/persistence/JournalClipReference.h"
#include "Burlix/models/ShadowScoreboard.h"
#include "Platform/Json.h"

namespace burlix::ShadowDay {

using Date = std::chrono::system_clock::time_point;

// How dates are written: day files use ISO 8601 texts, the journal's payloads and state files
// numbers of seconds since 2001-01-01 UTC.
enum class DateCoding { iso8601, referenceSeconds };

// The log line of every reader that refused identities.
inline constexpr const char* unsafeIdentitiesFormat = "Ignored %d unsafe shadow day identities";

// Day and state files larger than this are refused before they are parsed.
inline constexpr std::int64_t maximumFileBytes = 32 * 1024 * 1024;

struct Tally {
    std::int64_t both = 0;
    std::int64_t liveOnly = 0;
    std::int64_t shadowOnly = 0;
    std::optional<std::int64_t> shadowSound{};  // absent until the first shadow sound
    // Derived by verdict resolution only.
    std::int64_t liveFires = 0;
    std::int64_t shadowFires = 0;
    std::int64_t liveRight = 0;
    std::int64_t shadowRight = 0;
    std::int64_t unsure = 0;
    std::int64_t untagged = 0;

    json::Value toJSON() const;
    static std::expected<Tally, json::DecodeError> fromJSON(const json::Value& value);
    friend bool operator==(const Tally&, const Tally&) = default;
};

struct Event {
    Date at{};      // wall-clock time of the comparison result
    double uptime = 0;  // detection time on the uptime clock, seconds
    std::string sound{};
    ShadowPairing::Outcome outcome = ShadowPairing::Outcome::liveOnly;
    std::string live{};
    float confidence = 0;
    std::optional<bool> shadowComponent{};  // true or absent
    std::optional<JournalClipReference> clip{};
    std::optional<std::string> verdict{};  // "Red", "Green", "Yellow"
    std::optional<std::string> right{};   // "live", "shadow", "unsure"

    json::Value toJSON(DateCoding dates) const;
    // "clip" may be the object form (its day and pathID checked: "Invalid clip reference"
    // otherwise) or, from older files, a clip's path, which reads as that clip's reference or as
    // no clip when the path is not a clip under the clips root.
    static std::expected<Event, json::DecodeError> fromJSON(const json::Value& value, DateCoding dates);
    friend bool operator==(const Event&, const Event&) = default;
};

using Cells = std::map<std::string, std::map<std::string, Tally>>;  // live model → sound → tally

struct Day {
    std::string day;    // "yyyy-MM-dd"
    std::string model;  // the shadow model; names the day file
    bool primary = false;
    std::optional<Date> updated;  // last verdict resolution
    Cells vs;
    std::vector<Event> disagreements;               // liveOnly and shadowOnly
    std::optional<std::vector<Event>> shadowSounds;  // absent until the first shadow sound

    // A new day log: no counts, no events.
    static Day fresh(std::string day, std::string model, bool primary);

    json::Value toJSON(DateCoding dates) const;
    static std::expected<Day, json::DecodeError> fromJSON(const json::Value& value, DateCoding dates);
    friend bool operator==(const Day&, const Day&) = default;
};

// Whether a model name may stand in a day log and name a day file: an admitted model name, or
// the exact title of a shipped model choice (not the trained model's).
bool safeModel(std::string_view name);

// The outcome under "outcome" of `object`: one of the four case names.
std::expected<ShadowPairing::Outcome, json::DecodeError> decodeOutcome(const json::Value& object);

// Whether `sound` may stand in a result of `outcome`: an admitted sound name for a shadow sound,
// a name passing the metadata `sound` rule otherwise.
bool admitsSound(std::string_view sound, ShadowPairing::Outcome outcome);

// `day` unchanged when its day, its model and every live model name in it are safe; else none.
std::optional<Day> publicDay(const Day& day);

// root / day / model + ".json"; the caller has checked both names ("/" becomes "-" all the same).
std::filesystem::path dayFileURL(const std::filesystem::path& root, std::string_view day, std::string_view model);

// The text of a day file: pretty, keys sorted, ISO 8601 dates. Fails on a number that is not
// finite or a text that is not UTF-8.
std::expected<std::string, json::WriteError> encodeDayFile(const Day& day);
// A day file's record; fails on invalid JSON, a text over `maximumFileBytes`, or a record that
// does not decode.
std::expected<Day, json::DecodeError> decodeDayFile(std::string_view text);

}  // namespace burlix::ShadowDay
