#pragma once
// The vocabulary of the model usage ledger: how a model is named (an identity), the moment a
// model became live (an event), and one model's clip counts of one day. A model is never
// recorded by a name that the capture-name rules do not admit: such a name is kept only in its
// opaque form, and stored text that fits no admissible form becomes a quarantined identity.
//
// Plain values; any thread.
#include <compare>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "BurlixCore/sound/RoviroModelChoice.h"
#include "BurlixCore/support/RawValue.h"
#include "Platform/Clock.h"
#include "Platform/Json.h"
#include "Platform/Uuid.h"

namespace burlix {

struct ModelUsageIdentity {
    enum class Kind { builtin, raw, opaque, quarantined };

    Kind kind = Kind::quarantined;
    std::string value;

    // A stored (kind, value) pair as it may be used: a built-in value that names no built-in
    // model, a raw name the capture-name rules would rewrite or an opaque value of the wrong
    // form become another kind; anything unusable is quarantined.
    static ModelUsageIdentity admit(Kind kind, std::string_view value);
    // The identity of stored text without a kind (old event lines, old count file keys).
    static ModelUsageIdentity legacy(std::string_view value);
    // The identity of a live model; none for the trained choice without a usable name.
    static std::optional<ModelUsageIdentity> key(RoviroModelChoice choice, const std::optional<std::string>& trainedName);

    // Whether the journal takes this identity in an event, or in a day's counts.
    bool acceptedForEvent() const;
    bool acceptedForCounts() const;

    // {"kind", "value"}; decoding always goes through `admit`.
    json::Value toJSON() const;
    static std::expected<ModelUsageIdentity, json::DecodeError> fromJSON(const json::Value& value);

    auto operator<=>(const ModelUsageIdentity&) const = default;
    bool operator==(const ModelUsageIdentity&) const = default;
};

std::string_view rawValue(ModelUsageIdentity::Kind kind);
template <>
std::optional<ModelUsageIdentity::Kind> fromRawValue<ModelUsageIdentity::Kind>(std::string_view text);

struct ModelUsageDayCount {
    std::int64_t detections = 0;  // clips in the folders that hold detections
    std::int64_t captures = 0;    // every clip of the model that day

    json::Value toJSON() const;
    static std::expected<ModelUsageDayCount, json::DecodeError> fromJSON(const json::Value& value);
    bool operator==(const ModelUsageDayCount&) const = default;
};

// One model's counts of one day, keyed by identity. Coded as an array alternating identity and
// count objects; when two identities decode equal, the later pair wins.
using ModelUsageModels = std::map<ModelUsageIdentity, ModelUsageDayCount>;
// Per day ("yyyy-MM-dd"), the models' counts.
using ModelUsageDays = std::map<std::string, ModelUsageModels>;

json::Value modelsJSON(const ModelUsageModels& models);
std::expected<ModelUsageModels, json::DecodeError> modelsFromJSON(const json::Value& value);

// How an event's "at" is written: an ISO 8601 text in UTC without fraction in the event file,
// seconds since 2001 in journal payloads.
enum class EventDates { iso8601, referenceSeconds };

struct ModelUsageEvent {
    std::optional<Uuid> journalEventID;  // given when submitted to the journal
    Clock::Date at{};
    ModelUsageIdentity identity;
    std::string event;  // "launch" or "switch"

    // {"at", "model", "identityKind", "event", "journalEventID" when present}. Fails only for a
    // date that cannot be written.
    std::expected<json::Value, json::DecodeError> toJSON(EventDates dates) const;
    // Needs "at", "model" and "event"; with "identityKind" the identity is admitted from it (an
    // unknown kind fails), without it the identity is `legacy` of "model".
    static std::expected<ModelUsageEvent, json::DecodeError> fromJSON(const json::Value& value, EventDates dates);
    bool operator==(const ModelUsageEvent&) const = default;
};

// "clip-usage.json" in its current form: {"version": 2, "days": {day: models}}.
struct ModelUsageStoredCounts {
    std::int64_t version = 2;
    ModelUsageDays days;

    json::Value toJSON() const;
    static std::expected<ModelUsageStoredCounts, json::DecodeError> fromJSON(const json::Value& value);
};

namespace ModelUsageDay {
// "yyyy-MM-dd" of `date` in the current time zone, Gregorian, POSIX digits.
std::string dayString(Clock::Date date);
// Whether `day` has the form "yyyy-MM-dd" in ASCII digits.
bool isDay(std::string_view day);
}  // namespace ModelUsageDay

}  // namespace burlix
