#include "Burlix/models/ShadowDayRecords.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "BurlixCore/clips/ClipMetadataPrivacy.h"
#include "BurlixCore/sound/RoviroModelChoice.h"
#include "BurlixCore/support/FieldDecoder.h"
#include "Platform/Clock.h"
#include "Platform/Text.h"

namespace burlix::ShadowDay {
namespace {

namespace fs = std::filesystem;

json::Value dateJSON(Date date, DateCoding dates) {
    if (dates == DateCoding::iso8601) return text::iso8601(date, text::Zone::utc);
    return referenceDateSeconds(date);
}

std::expected<Date, json::DecodeError> dateFrom(const json::Value& object, std::string_view key, DateCoding dates) {
    const std::string name(key);
    if (dates == DateCoding::iso8601) {
        auto textValue = json::requireString(object, key);
        if (!textValue) return std::unexpected(textValue.error());
        auto date = text::parseISO8601(*textValue);
        if (!date) return std::unexpected(json::DecodeError{name, "expected an ISO 8601 date"});
        return *date;
    }
    auto seconds = json::requireDouble(object, key);
    if (!seconds) return std::unexpected(seconds.error());
    auto date = dateFromReferenceSeconds(*seconds);
    if (!date) return std::unexpected(json::DecodeError{name, "expected a date"});
    return *date;
}

std::expected<std::optional<Date>, json::DecodeError> optionalDateFrom(const json::Value& object, std::string_view key,
                                                                      DateCoding dates) {
    auto found = object.find(std::string(key));
    if (found == object.end() || found->is_null()) return std::nullopt;
    auto date = dateFrom(object, key, dates);
    if (!date) return std::unexpected(date.error());
    return std::optional<Date>(*date);
}

// The object form is checked; a text is the older form, a clip's path.
std::expected<std::optional<JournalClipReference>, json::DecodeError> clipFrom(const json::Value& object) {
    auto found = object.find("clip");
    if (found == object.end() || found->is_null()) return std::nullopt;
    if (found->is_object()) {
        auto reference = JournalClipReference::fromJSON(*found);
        if (reference) {
            if (!ClipMetadataPrivacy::allows(reference->day, ClipMetadataPrivacy::Rule::day) ||
                !ClipMetadataPrivacy::allows(reference->pathID, ClipMetadataPrivacy::Rule::sha256)) {
                return std::unexpected(json::DecodeError{"clip", "Invalid clip reference"});
            }
            return std::optional<JournalClipReference>(std::move(*reference));
        }
    }
    if (!found->is_string()) return std::unexpected(json::DecodeError{"clip", "expected a clip reference"});
    return JournalClipReference::make(fs::path(found->get<std::string>()));
}

template <typename Record>
std::expected<std::vector<Record>, json::DecodeError> eventsFrom(const json::Value& list, std::string_view key,
                                                                 DateCoding dates) {
    std::vector<Record> events;
    events.reserve(list.size());
    for (std::size_t index = 0; index < list.size(); ++index) {
        auto event = Record::fromJSON(list[index], dates);
        if (!event) return std::unexpected(event.error().under("[" + std::to_string(index) + "]").under(key));
        events.push_back(std::move(*event));
    }
    return events;
}

json::Value eventsJSON(const std::vector<Event>& events, DateCoding dates) {
    json::Value list = json::Value::array();
    for (const Event& event : events) list.push_back(event.toJSON(dates));
    return list;
}

}  // namespace

// --- Tally ---------------------------------------------------------------------------------------

json::Value Tally::toJSON() const {
    json::Value value = {
        {"both", both},           {"liveOnly", liveOnly},   {"shadowOnly", shadowOnly},
        {"liveFires", liveFires}, {"shadowFires", shadowFires}, {"liveRight", liveRight},
        {"shadowRight", shadowRight}, {"unsure", unsure}, {"untagged", untagged},
    };
    if (shadowSound) value["shadowSound"] = *shadowSound;
    return value;
}

std::expected<Tally, json::DecodeError> Tally::fromJSON(const json::Value& value) {
    if (auto object = json::requireObject(value); !object) return std::unexpected(object.error());
    json::FieldDecoder take;
    Tally tally;
    tally.both = take(json::requireInt(value, "both"));
    tally.liveOnly = take(json::requireInt(value, "liveOnly"));
    tally.shadowOnly = take(json::requireInt(value, "shadowOnly"));
    tally.shadowSound = take(json::optionalInt(value, "shadowSound"));
    tally.liveFires = take(json::requireInt(value, "liveFires"));
    tally.shadowFires = take(json::requireInt(value, "shadowFires"));
    tally.liveRight = take(json::requireInt(value, "liveRight"));
    tally.shadowRight = take(json::requireInt(value, "shadowRight"));
    tally.unsure = take(json::requireInt(value, "unsure"));
    tally.untagged = take(json::requireInt(value, "untagged"));
    if (take.failed()) return std::unexpected(take.error());
    return tally;
}

// --- Event ---------------------------------------------------------------------------------------

json::Value Event::toJSON(DateCoding dates) const {
    json::Value value = {
        {"at", dateJSON(at, dates)},
        {"uptime", uptime},
        {"sound", sound},
        {"outcome", std::string(rawValue(outcome))},
        {"live", live},
        {"confidence", json::floatValue(confidence)},
    };
    if (shadowComponent) value["shadowComponent"] = *shadowComponent;
    if (clip) value["clip"] = clip->toJSON();
    if (verdict) value["verdict"] = *verdict;
    if (right) value["right"] = *right;
    return value;
}

std::expected<Event, json::DecodeError> Event::fromJSON(const json::Value& value, DateCoding dates) {
    if (auto object = json::requireObject(value); !object) return std::unexpected(object.error());
    json::FieldDecoder take;
    Event event;
    event.at = take(dateFrom(value, "at", dates));
    event.uptime = take(json::requireDouble(value, "uptime"));
    event.sound = take(json::requireString(value, "sound"));
    event.outcome = take(decodeOutcome(value));
    event.live = take(json::requireString(value, "live"));
    event.confidence = take(json::requireFloat(value, "confidence"));
    event.shadowComponent = take(json::optionalBool(value, "shadowComponent"));
    event.clip = take(clipFrom(value));
    event.verdict = take(json::optionalString(value, "verdict"));
    event.right = take(json::optionalString(value, "right"));
    if (take.failed()) return std::unexpected(take.error());
    return event;
}

// --- Day -----------------------------------------------------------------------------------------

Day Day::fresh(std::string day, std::string model, bool primary) {
    Day fresh;
    fresh.day = std::move(day);
    fresh.model = std::move(model);
    fresh.primary = primary;
    return fresh;
}

json::Value Day::toJSON(DateCoding dates) const {
    json::Value cells = json::Value::object();
    for (const auto& [live, sounds] : vs) {
        json::Value row = json::Value::object();
        for (const auto& [sound, tally] : sounds) row[sound] = tally.toJSON();
        cells[live] = std::move(row);
    }
    json::Value value = {
        {"day", day},
        {"model", model},
        {"primary", primary},
        {"vs", std::move(cells)},
        {"disagreements", eventsJSON(disagreements, dates)},
    };
    if (updated) value["updated"] = dateJSON(*updated, dates);
    if (shadowSounds) value["shadowSounds"] = eventsJSON(*shadowSounds, dates);
    return value;
}

std::expected<Day, json::DecodeError> Day::fromJSON(const json::Value& value, DateCoding dates) {
    if (auto object = json::requireObject(value); !object) return std::unexpected(object.error());
    json::FieldDecoder take;
    Day decoded;
    decoded.day = take(json::requireString(value, "day"));
    decoded.model = take(json::requireString(value, "model"));
    decoded.primary = take(json::requireBool(value, "primary"));
    decoded.updated = take(optionalDateFrom(value, "updated", dates));
    if (take.failed()) return std::unexpected(take.error());

    auto cells = json::requireObjectMember(value, "vs");
    if (!cells) return std::unexpected(cells.error());
    for (const auto& [live, sounds] : (*cells)->items()) {
        if (!sounds.is_object()) return std::unexpected(json::DecodeError{"vs." + live, "expected an object"});
        auto& row = decoded.vs[live];
        for (const auto& [sound, tallyValue] : sounds.items()) {
            auto tally = Tally::fromJSON(tallyValue);
            if (!tally) return std::unexpected(tally.error().under(sound).under(live).under("vs"));
            row.emplace(sound, *tally);
        }
    }

    auto disagreements = json::requireArray(value, "disagreements");
    if (!disagreements) return std::unexpected(disagreements.error());
    auto events = eventsFrom<Event>(**disagreements, "disagreements", dates);
    if (!events) return std::unexpected(events.error());
    decoded.disagreements = std::move(*events);

    auto sounds = json::optionalArray(value, "shadowSounds");
    if (!sounds) return std::unexpected(sounds.error());
    if (*sounds != nullptr) {
        auto soundEvents = eventsFrom<Event>(**sounds, "shadowSounds", dates);
        if (!soundEvents) return std::unexpected(soundEvents.error());
        decoded.shadowSounds = std::move(*soundEvents);
    }
    return decoded;
}

// --- outcomes and identities ---

std::expected<ShadowPairing::Outcome, json::DecodeError> decodeOutcome(const json::Value& object) {
    auto textValue = json::requireString(object, "outcome");
    if (!textValue) return std::unexpected(textValue.error());
    auto outcome = fromRawValue<ShadowPairing::Outcome>(*textValue);
    if (!outcome) return std::unexpected(json::DecodeError{"outcome", "unknown outcome"});
    return *outcome;
}

bool admitsSound(std::string_view sound, ShadowPairing::Outcome outcome) {
    if (outcome == ShadowPairing::Outcome::shadowSound) return ClipMetadataPrivacy::isSound(sound);
    return ClipMetadataPrivacy::allows(sound, ClipMetadataPrivacy::Rule::sound);
}

// --- identities ----------------------------------------------------------------------------------

bool safeModel(std::string_view name) {
    if (ClipMetadataPrivacy::allows(name, ClipMetadataPrivacy::Rule::model)) return true;
    for (RoviroModelChoice choice : allCases<RoviroModelChoice>()) {
        if (choice != RoviroModelChoice::trained && ModelChoice::title(choice) == name) return true;
    }
    return false;
}

std::optional<Day> publicDay(const Day& day) {
    if (!ClipMetadataPrivacy::allows(day.day, ClipMetadataPrivacy::Rule::day)) return std::nullopt;
    if (!safeModel(day.model)) return std::nullopt;
    for (const auto& [live, sounds] : day.vs) {
        if (!safeModel(live)) return std::nullopt;
    }
    for (const Event& event : day.disagreements) {
        if (!safeModel(event.live)) return std::nullopt;
    }
    if (day.shadowSounds) {
        for (const Event& event : *day.shadowSounds) {
            if (!safeModel(event.live)) return std::nullopt;
        }
    }
    return day;
}

// --- day files -----------------------------------------------------------------------------------

fs::path dayFileURL(const fs::path& root, std::string_view day, std::string_view model) {
    std::string name(model);
    for (char& character : name) {
        if (character == '/') character = '-';
    }
    return root / std::string(day) / (name + ".json");
}

std::expected<std::string, json::WriteError> encodeDayFile(const Day& day) {
    return json::pretty(day.toJSON(DateCoding::iso8601));
}

std::expected<Day, json::DecodeError> decodeDayFile(std::string_view text) {
    if (static_cast<std::int64_t>(text.size()) > maximumFileBytes) {
        return std::unexpected(json::DecodeError{"", "file too large"});
    }
    auto parsed = json::parse(text);
    if (!parsed) return std::unexpected(json::DecodeError{"", parsed.error().message});
    return Day::fromJSON(*parsed, DateCoding::iso8601);
}

}  // namespace burlix::ShadowDay
