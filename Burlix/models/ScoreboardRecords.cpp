#include "Burlix/models/ScoreboardRecords.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "BurlixCore/clips/ClipMetadataPrivacy.h"
#include "BurlixCore/support/FieldDecoder.h"
#include "Platform/Digest.h"
#include "Platform/Text.h"

namespace burlix::HistoryPersistence {
namespace {

using json::DecodeError;
using Rule = ClipMetadataPrivacy::Rule;

// --- decoding helpers ---

std::expected<Uuid, DecodeError> parseUuid(std::string_view text, std::string_view path) {
    if (auto uuid = Uuid::parse(text)) return *uuid;
    return std::unexpected(DecodeError{std::string(path), "expected a UUID"});
}

std::expected<Uuid, DecodeError> asUuid(const json::Value& value, std::string_view path) {
    auto text = json::asString(value, path);
    if (!text) return std::unexpected(text.error());
    return parseUuid(*text, path);
}

std::expected<std::optional<Uuid>, DecodeError> optionalUuid(const json::Value& object, std::string_view key) {
    auto text = json::optionalString(object, key);
    if (!text) return std::unexpected(text.error());
    if (!*text) return std::optional<Uuid>();
    return parseUuid(**text, key);
}

// A UUID field for a FieldDecoder (a UUID has no empty value of its own: a failed read gives
// the nil UUID, and the record is not used).
Uuid takeUuid(json::FieldDecoder& take, std::expected<Uuid, DecodeError> result) {
    if (result) return *result;
    take.fail(std::move(result.error()));
    return Uuid({});
}

// The elements of an array, each read by `read(element, path)`.
template <typename T, typename Read>
std::expected<std::vector<T>, DecodeError> elements(const json::Value& list, std::string_view key, Read read) {
    std::vector<T> values;
    values.reserve(list.size());
    for (std::size_t index = 0; index < list.size(); ++index) {
        auto value = read(list[index], fmt::format("{}[{}]", key, index));
        if (!value) return std::unexpected(value.error());
        values.push_back(std::move(*value));
    }
    return values;
}

// Reads a nested record, reporting its errors under `path`.
template <typename Record>
auto recordAt() {
    return [](const json::Value& value, const std::string& path) -> std::expected<Record, DecodeError> {
        auto record = Record::fromJSON(value);
        if (!record) return std::unexpected(record.error().under(path));
        return record;
    };
}

template <typename Record>
std::expected<std::vector<Record>, DecodeError> requireRecords(const json::Value& object, std::string_view key) {
    auto list = json::requireArray(object, key);
    if (!list) return std::unexpected(list.error());
    return elements<Record>(**list, key, recordAt<Record>());
}

template <typename T, typename Read>
std::expected<std::set<T>, DecodeError> setOf(const json::Value& list, std::string_view key, Read read) {
    auto values = elements<T>(list, key, read);
    if (!values) return std::unexpected(values.error());
    return std::set<T>(values->begin(), values->end());
}

std::expected<std::set<Uuid>, DecodeError> requireUuidSet(const json::Value& object, std::string_view key) {
    auto list = json::requireArray(object, key);
    if (!list) return std::unexpected(list.error());
    return setOf<Uuid>(**list, key, asUuid);
}

std::expected<std::optional<std::set<Uuid>>, DecodeError> optionalUuidSet(const json::Value& object,
                                                                          std::string_view key) {
    auto list = json::optionalArray(object, key);
    if (!list) return std::unexpected(list.error());
    if (*list == nullptr) return std::optional<std::set<Uuid>>();
    auto set = setOf<Uuid>(**list, key, asUuid);
    if (!set) return std::unexpected(set.error());
    return std::optional<std::set<Uuid>>(std::move(*set));
}

std::expected<Tallies, DecodeError> requireTallies(const json::Value& object, std::string_view key) {
    auto member = json::requireObjectMember(object, key);
    if (!member) return std::unexpected(member.error());
    return ShadowScoreboard::talliesFromJSON(**member, key);
}

std::expected<std::optional<DayCounts>, DecodeError> optionalDays(const json::Value& object, std::string_view key) {
    auto member = json::optionalObjectMember(object, key);
    if (!member) return std::unexpected(member.error());
    if (*member == nullptr) return std::optional<DayCounts>();
    auto days = ShadowScoreboard::dayCountsFromJSON(**member, key);
    if (!days) return std::unexpected(days.error());
    return std::optional<DayCounts>(std::move(*days));
}

std::expected<Clock::Date, DecodeError> requireDate(const json::Value& object, std::string_view key) {
    auto seconds = json::requireDouble(object, key);
    if (!seconds) return std::unexpected(seconds.error());
    if (auto date = dateFromReferenceSeconds(*seconds)) return *date;
    return std::unexpected(DecodeError{std::string(key), "date out of range"});
}

// --- encoding helpers ---

template <typename Range>
json::Value uuidArray(const Range& ids) {
    json::Value list = json::Value::array();
    for (const Uuid& id : ids) list.push_back(id.uuidString());
    return list;
}

template <typename Record>
json::Value recordArray(const std::vector<Record>& records) {
    json::Value list = json::Value::array();
    for (const Record& record : records) list.push_back(record.toJSON());
    return list;
}

void putDays(json::Value& object, std::string_view key, const std::optional<DayCounts>& days) {
    if (days) object[std::string(key)] = ShadowScoreboard::dayCountsJSON(*days);
}

void putResult(json::Value& object, const std::string& sound, Outcome outcome, Clock::Date when, bool component) {
    object["sound"] = sound;
    object["outcome"] = rawValue(outcome);
    object["when"] = referenceDateSeconds(when);
    object["component"] = component;
}

// --- state arithmetic ---

// The value of an optional field, made present (empty) when it was absent.
template <typename T>
T& present(std::optional<T>& field) {
    if (!field) field.emplace();
    return *field;
}

bool entryOrder(const ScoreboardState::Entry& a, const ScoreboardState::Entry& b) {
    return std::tie(a.sequence, a.position) < std::tie(b.sequence, b.position);
}

}  // namespace

// --- ScoreboardIncrement ----------------------------------------------------------------------------

json::Value ScoreboardIncrement::toJSON() const {
    json::Value object = json::Value::object();
    putResult(object, sound, outcome, when, component);
    return object;
}

std::expected<ScoreboardIncrement, DecodeError> ScoreboardIncrement::fromJSON(const json::Value& value) {
    if (auto object = json::requireObject(value); !object) return std::unexpected(object.error());
    json::FieldDecoder take;
    ScoreboardIncrement increment;
    increment.sound = take(json::requireString(value, "sound"));
    increment.outcome = take(requireRawValue<Outcome>(value, "outcome"));
    increment.when = take(requireDate(value, "when"));
    increment.component = take(json::requireBool(value, "component"));
    if (take.failed()) return std::unexpected(take.error());
    return increment;
}

// --- Board ------------------------------------------------------------------------------------------

json::Value Board::Disagreement::toJSON() const {
    json::Value object{{"sound", sound}, {"outcome", rawValue(outcome)}, {"clip", clip.toJSON()}};
    if (detectionID) object["detectionID"] = detectionID->uuidString();
    return object;
}

std::expected<Board::Disagreement, DecodeError> Board::Disagreement::fromJSON(const json::Value& value) {
    if (auto object = json::requireObject(value); !object) return std::unexpected(object.error());
    json::FieldDecoder take;
    Disagreement disagreement;
    disagreement.sound = take(json::requireString(value, "sound"));
    disagreement.outcome = take(requireRawValue<Outcome>(value, "outcome"));
    if (const json::Value* clip = take(json::requireObjectMember(value, "clip"))) {
        auto reference = JournalClipReference::fromJSON(*clip);
        if (reference) disagreement.clip = std::move(*reference);
        else take.fail(reference.error().under("clip"));
    }
    disagreement.detectionID = take(optionalUuid(value, "detectionID"));
    if (take.failed()) return std::unexpected(take.error());
    return disagreement;
}

json::Value Board::toJSON() const {
    json::Value object{{"tallies", ShadowScoreboard::talliesJSON(tallies)}, {"disagreements", recordArray(disagreements)}};
    putDays(object, "shadowSoundDays", shadowSoundDays);
    putDays(object, "shadowComponentDays", shadowComponentDays);
    return object;
}

std::expected<Board, DecodeError> Board::fromJSON(const json::Value& value) {
    if (auto object = json::requireObject(value); !object) return std::unexpected(object.error());
    json::FieldDecoder take;
    Board board;
    board.tallies = take(requireTallies(value, "tallies"));
    board.disagreements = take(requireRecords<Disagreement>(value, "disagreements"));
    board.shadowSoundDays = take(optionalDays(value, "shadowSoundDays"));
    board.shadowComponentDays = take(optionalDays(value, "shadowComponentDays"));
    if (take.failed()) return std::unexpected(take.error());
    return board;
}

// --- ScoreboardObservation --------------------------------------------------------------------------

json::Value ScoreboardObservation::toJSON() const {
    json::Value object{{"pairID", pairID}, {"epoch", epoch.uuidString()}, {"bootstrap", bootstrap.toJSON()}};
    putResult(object, sound, outcome, when, component);
    return object;
}

std::expected<ScoreboardObservation, DecodeError> ScoreboardObservation::fromJSON(const json::Value& value) {
    if (auto object = json::requireObject(value); !object) return std::unexpected(object.error());
    json::FieldDecoder take;
    ScoreboardObservation observation;
    observation.pairID = take(json::requireString(value, "pairID"));
    observation.epoch = takeUuid(take, json::requireUuid(value, "epoch"));
    if (const json::Value* bootstrap = take(json::requireObjectMember(value, "bootstrap"))) {
        observation.bootstrap = take(recordAt<Board>()(*bootstrap, "bootstrap"));
    }
    auto result = ScoreboardIncrement::fromJSON(value);
    if (result) {
        observation.sound = std::move(result->sound);
        observation.outcome = result->outcome;
        observation.when = result->when;
        observation.component = result->component;
    } else {
        take.fail(result.error());
    }
    if (take.failed()) return std::unexpected(take.error());
    return observation;
}

// --- Scoreboard -------------------------------------------------------------------------------------

json::Value Scoreboard::toJSON() const {
    json::Value object{{"pairID", pairID},
                       {"epoch", epoch.uuidString()},
                       {"sequence", sequence},
                       {"tallies", ShadowScoreboard::talliesJSON(tallies)},
                       {"additions", recordArray(additions)},
                       {"replaceDisagreements", replaceDisagreements}};
    if (bootstrap) object["bootstrap"] = bootstrap->toJSON();
    putDays(object, "shadowSoundDays", shadowSoundDays);
    putDays(object, "shadowComponentDays", shadowComponentDays);
    if (observationReceipts) object["observationReceipts"] = uuidArray(*observationReceipts);
    return object;
}

std::expected<Scoreboard, DecodeError> Scoreboard::fromJSON(const json::Value& value) {
    if (auto object = json::requireObject(value); !object) return std::unexpected(object.error());
    json::FieldDecoder take;
    Scoreboard scoreboard;
    scoreboard.pairID = take(json::requireString(value, "pairID"));
    scoreboard.epoch = takeUuid(take, json::requireUuid(value, "epoch"));
    scoreboard.sequence = take(json::requireInt(value, "sequence"));
    if (const json::Value* bootstrap = take(json::optionalObjectMember(value, "bootstrap"))) {
        scoreboard.bootstrap = take(recordAt<Board>()(*bootstrap, "bootstrap"));
    }
    scoreboard.tallies = take(requireTallies(value, "tallies"));
    scoreboard.additions = take(requireRecords<Board::Disagreement>(value, "additions"));
    scoreboard.replaceDisagreements = take(json::requireBool(value, "replaceDisagreements"));
    scoreboard.shadowSoundDays = take(optionalDays(value, "shadowSoundDays"));
    scoreboard.shadowComponentDays = take(optionalDays(value, "shadowComponentDays"));
    scoreboard.observationReceipts = take(optionalUuidSet(value, "observationReceipts"));
    if (take.failed()) return std::unexpected(take.error());
    return scoreboard;
}

// --- ScoreboardState --------------------------------------------------------------------------------

json::Value ScoreboardState::Entry::toJSON() const {
    return json::Value{{"sequence", sequence}, {"position", position}, {"value", value.toJSON()}};
}

std::expected<ScoreboardState::Entry, DecodeError> ScoreboardState::Entry::fromJSON(const json::Value& value) {
    if (auto object = json::requireObject(value); !object) return std::unexpected(object.error());
    json::FieldDecoder take;
    Entry entry;
    entry.sequence = take(json::requireInt(value, "sequence"));
    entry.position = take(json::requireInt(value, "position"));
    if (const json::Value* disagreement = take(json::requireObjectMember(value, "value"))) {
        entry.value = take(recordAt<Board::Disagreement>()(*disagreement, "value"));
    }
    if (take.failed()) return std::unexpected(take.error());
    return entry;
}

json::Value ScoreboardState::toJSON() const {
    json::Value object{{"epoch", epoch.uuidString()},
                       {"through", through},
                       {"received", json::Value(std::vector<std::int64_t>(received.begin(), received.end()))},
                       {"tallySequence", tallySequence},
                       {"resetSequence", resetSequence},
                       {"tallies", ShadowScoreboard::talliesJSON(tallies)},
                       {"entries", recordArray(entries)},
                       {"attachments", uuidArray(attachments)}};
    putDays(object, "shadowSoundDays", shadowSoundDays);
    putDays(object, "shadowComponentDays", shadowComponentDays);
    if (observationReceipts) object["observationReceipts"] = uuidArray(*observationReceipts);
    if (unincorporatedObservations) {
        json::Value map = json::Value::object();
        for (const auto& [id, increment] : *unincorporatedObservations) map[id.uuidString()] = increment.toJSON();
        object["unincorporatedObservations"] = std::move(map);
    }
    return object;
}

std::expected<ScoreboardState, DecodeError> ScoreboardState::fromJSON(const json::Value& value) {
    if (auto object = json::requireObject(value); !object) return std::unexpected(object.error());
    json::FieldDecoder take;
    ScoreboardState state;
    state.epoch = takeUuid(take, json::requireUuid(value, "epoch"));
    state.through = take(json::requireInt(value, "through"));
    if (const json::Value* list = take(json::requireArray(value, "received"))) {
        state.received = take(setOf<std::int64_t>(*list, "received", json::asInt));
    }
    state.tallySequence = take(json::requireInt(value, "tallySequence"));
    state.resetSequence = take(json::requireInt(value, "resetSequence"));
    state.tallies = take(requireTallies(value, "tallies"));
    state.shadowSoundDays = take(optionalDays(value, "shadowSoundDays"));
    state.shadowComponentDays = take(optionalDays(value, "shadowComponentDays"));
    state.entries = take(requireRecords<Entry>(value, "entries"));
    state.attachments = take(requireUuidSet(value, "attachments"));
    state.observationReceipts = take(optionalUuidSet(value, "observationReceipts"));
    if (const json::Value* map = take(json::optionalObjectMember(value, "unincorporatedObservations"))) {
        auto& observations = state.unincorporatedObservations.emplace();
        for (const auto& [text, element] : map->items()) {
            const std::string path = "unincorporatedObservations." + text;
            const Uuid id = takeUuid(take, parseUuid(text, path));
            auto increment = take(recordAt<ScoreboardIncrement>()(element, path));
            if (take.failed()) break;
            observations.emplace(id, std::move(increment));
        }
    }
    if (take.failed()) return std::unexpected(take.error());
    return state;
}

ScoreboardState ScoreboardState::empty(const Uuid& epoch) {
    ScoreboardState state;
    state.epoch = epoch;
    return state;
}

std::int64_t ScoreboardState::highestAppliedSequence() const {
    return received.empty() ? through : std::max(through, *received.rbegin());
}

bool ScoreboardState::attach(const Board::Disagreement& disagreement) {
    const bool known = std::ranges::any_of(entries, [&](const Entry& entry) {
        const Board::Disagreement& value = entry.value;
        if (value.sound != disagreement.sound || value.outcome != disagreement.outcome) return false;
        return disagreement.detectionID ? value.detectionID == disagreement.detectionID
                                         : value.clip.namesSameClip(disagreement.clip);
    });
    if (known) return false;
    entries.push_back(Entry{highestAppliedSequence(), static_cast<std::int64_t>(entries.size()), disagreement});
    keepNewestDisagreements(entries);
    return true;
}

Board ScoreboardState::board() const {
    Board board{tallies, {}, shadowSoundDays, shadowComponentDays};
    board.disagreements.reserve(entries.size());
    for (const Entry& entry : entries) board.disagreements.push_back(entry.value);
    return board;
}

bool ScoreboardState::apply(const Scoreboard& scoreboard) {
    if (scoreboard.epoch != epoch) return false;
    const std::int64_t s = scoreboard.sequence;
    if (s < 0) return false;

    auto& receipts = present(observationReceipts);
    if (scoreboard.observationReceipts) receipts.insert(scoreboard.observationReceipts->begin(), scoreboard.observationReceipts->end());
    if (through >= s || received.contains(s)) return true;

    // Tallies are complete in every save: the newest save's replace the older ones, and the
    // observations it does not yet include are counted again on top.
    if (s >= tallySequence) {
        tallies = scoreboard.tallies;
        tallySequence = s;
        const std::optional<Board>& bootstrap = scoreboard.bootstrap;
        shadowSoundDays = scoreboard.shadowSoundDays ? scoreboard.shadowSoundDays
                          : bootstrap              ? bootstrap->shadowSoundDays
                                                   : std::nullopt;
        shadowComponentDays = scoreboard.shadowComponentDays ? scoreboard.shadowComponentDays
                              : bootstrap                  ? bootstrap->shadowComponentDays
                                                           : std::nullopt;
        if (unincorporatedObservations) {
            if (scoreboard.observationReceipts) {
                for (const Uuid& id : *scoreboard.observationReceipts) unincorporatedObservations->erase(id);
            }
            for (const auto& [id, observed] : *unincorporatedObservations) increment(observed, *this);
        }
    }

    if (scoreboard.replaceDisagreements && s >= resetSequence) {
        resetSequence = s;
        std::erase_if(entries, [s](const Entry& entry) { return entry.sequence < s; });
    }

    if (s >= resetSequence) {
        const auto& list = scoreboard.bootstrap ? scoreboard.bootstrap->disagreements : scoreboard.additions;
        for (std::size_t index = 0; index < list.size(); ++index) {
            if (list[index].outcome == Outcome::shadowSound) continue;
            entries.push_back(Entry{s, static_cast<std::int64_t>(index), list[index]});
        }
        std::stable_sort(entries.begin(), entries.end(), entryOrder);
        keepNewestDisagreements(entries);
    }

    received.insert(s);
    while (received.erase(through + 1) == 1) ++through;
    return true;
}

// --- operations -------------------------------------------------------------------------------------

std::string pairID(std::string_view pairKey) { return Digest::sha256Hex(pairKey); }

ScoreboardState initialState(const ScoreboardObservation& observation) {
    ScoreboardState state = ScoreboardState::empty(observation.epoch);
    Scoreboard first;
    first.pairID = observation.pairID;
    first.epoch = observation.epoch;
    first.sequence = 0;
    first.bootstrap = observation.bootstrap;
    first.tallies = observation.bootstrap.tallies;
    state.apply(first);
    return state;
}

void increment(const ScoreboardIncrement& increment, ScoreboardState& state) {
    ShadowScoreboard::count(state.tallies, state.shadowSoundDays, state.shadowComponentDays, increment.sound,
                            increment.outcome, increment.when, increment.component);
}

void applyObservation(const ScoreboardObservation& observation, const Uuid& id, ScoreboardState& state) {
    if (state.observationReceipts && state.observationReceipts->contains(id)) return;
    const ScoreboardIncrement result = observation.increment();
    increment(result, state);
    present(state.unincorporatedObservations).insert_or_assign(id, result);
    present(state.observationReceipts).insert(id);
}

Board journalBoard(const ShadowScoreboard& scoreboard) {
    Board board;
    for (const auto& [sound, tally] : scoreboard.tallies) {
        if (ClipMetadataPrivacy::isSound(sound)) board.tallies.emplace(sound, tally);
    }
    for (const ShadowScoreboard::Disagreement& disagreement : scoreboard.disagreements) {
        if (disagreement.outcome == Outcome::shadowSound) continue;
        if (!ClipMetadataPrivacy::isSound(disagreement.sound)) continue;
        auto reference = JournalClipReference::identified(disagreement.clip);
        if (!reference) continue;
        board.disagreements.push_back({disagreement.sound, disagreement.outcome, std::move(*reference), disagreement.detectionID});
    }
    board.shadowSoundDays = admittedDays(scoreboard.shadowSoundDays);
    board.shadowComponentDays = admittedDays(scoreboard.shadowComponentDays);
    return board;
}

std::optional<DayCounts> admittedDays(const std::optional<DayCounts>& days) {
    if (!days) return std::nullopt;
    DayCounts admitted;
    for (const auto& [day, sounds] : *days) {
        if (!ClipMetadataPrivacy::allows(day, Rule::day)) continue;
        auto& counts = admitted[day];
        for (const auto& [sound, count] : sounds) {
            if (ClipMetadataPrivacy::isSound(sound) && count >= 0) counts.emplace(sound, count);
        }
    }
    return admitted;
}

ShadowScoreboard expandedBoard(const Board& board) {
    ShadowScoreboard scoreboard{board.tallies, {}, board.shadowSoundDays, board.shadowComponentDays};
    for (const Board::Disagreement& disagreement : board.disagreements) {
        auto resolution = disagreement.clip.resolution();
        if (!resolution.url) continue;
        scoreboard.disagreements.push_back(
            {disagreement.sound, disagreement.outcome, resolution.url->string(), disagreement.detectionID});
    }
    return scoreboard;
}

}  // namespace burlix::HistoryPersistence
