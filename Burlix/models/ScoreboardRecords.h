#pragma once
// The records that carry shadow scoreboards through the journal and onto disk, the durable state
// of one live/shadow pair, and the pure operations that merge a saved scoreboard or a single
// observation into that state.
//
// A scoreboard changes in two independent ways: whole scoreboards are saved (complete tallies
// plus the disagreements the durable state lacks), and, before the saved scoreboards are loaded
// at launch, single comparison results are recorded as observations. The state must count every
// observation exactly once, whatever the order in which saves and observations reach it and
// however often the journal applies them again after a crash:
// - saves carry a sequence per pair; `received` absorbs saves that arrive out of order, and a
//   save whose sequence was applied before changes nothing;
// - an observation is counted once per id (`observationReceipts`); until a save names it among
//   the observations its tallies already include, it stays in `unincorporatedObservations` and
//   is counted again on top of each newer save's tallies.
//
// Everything here works on values: no file, lock or journal, except `expandedBoard`, which asks
// the clip address index where each disagreement's clip is now. Any thread.
//
// JSON: keys are the field names; optional keys are written only when present and read as absent
// when missing; every other key is required. Dates are seconds since 2001-01-01 UTC, UUIDs their
// 36-character text, sets arrays in no particular order.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Burlix/persistence/JournalClipReference.h"
#include "Burlix/models/ShadowScoreboard.h"
#include "Platform/Clock.h"
#include "Platform/Json.h"
#include "Platform/Uuid.h"

namespace burlix::HistoryPersistence {

using Outcome = ShadowPairing::Outcome;
using Tallies = ShadowScoreboard::Tallies;
using DayCounts = ShadowScoreboard::DayCounts;

// Disagreements kept per pair, in the durable state and in the cached board.
inline constexpr std::size_t maximumDisagreements = ShadowScoreboard::maximumDisagreements;
// Days kept in a day map by counting.
inline constexpr std::size_t maximumCountedDays = ShadowScoreboard::maximumDays;

// Keeps the newest `maximumDisagreements` of a list ordered oldest first.
template <typename T>
void keepNewestDisagreements(std::vector<T>& list) {
    if (list.size() > maximumDisagreements) {
        list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - maximumDisagreements));
    }
}

// One counted comparison result.
struct ScoreboardIncrement {
    std::string sound;
    Outcome outcome = Outcome::both;
    Clock::Date when{};
    bool component = false;  // a component of a composite sound: counts go to the component days

    json::Value toJSON() const;
    static std::expected<ScoreboardIncrement, json::DecodeError> fromJSON(const json::Value& value);
    friend bool operator==(const ScoreboardIncrement&, const ScoreboardIncrement&) = default;
};

// A scoreboard as the journal carries it: clips by their stable address instead of their path.
struct Board {
    struct Disagreement {
        std::string sound;
        Outcome outcome = Outcome::both;
        JournalClipReference clip;
        std::optional<Uuid> detectionID;

        json::Value toJSON() const;
        static std::expected<Disagreement, json::DecodeError> fromJSON(const json::Value& value);
        friend bool operator==(const Disagreement&, const Disagreement&) = default;
    };

    Tallies tallies;
    std::vector<Disagreement> disagreements;  // oldest first
    std::optional<DayCounts> shadowSoundDays;
    std::optional<DayCounts> shadowComponentDays;

    json::Value toJSON() const;
    static std::expected<Board, json::DecodeError> fromJSON(const json::Value& value);
    friend bool operator==(const Board&, const Board&) = default;
};

// One comparison result recorded before the saved scoreboards were loaded; the payload of the
// journal kind "scoreboard-observation".
struct ScoreboardObservation {
    std::string pairID;
    Uuid epoch{{}};  // the epoch to give the pair's state if none exists yet
    Board bootstrap;  // the pair's scoreboard in memory before this result
    std::string sound;
    Outcome outcome = Outcome::both;
    Clock::Date when{};
    bool component = false;

    ScoreboardIncrement increment() const { return {sound, outcome, when, component}; }

    json::Value toJSON() const;
    static std::expected<ScoreboardObservation, json::DecodeError> fromJSON(const json::Value& value);
    friend bool operator==(const ScoreboardObservation&, const ScoreboardObservation&) = default;
};

// A saved scoreboard; the payload of the journal kind "scoreboard".
struct Scoreboard {
    std::string pairID;
    Uuid epoch{{}};               // the state this save belongs to
    std::int64_t sequence = 0;    // position among the pair's saves, from 0
    std::optional<Board> bootstrap;  // the whole scoreboard, on the first save of an epoch
    Tallies tallies;                 // all tallies at the time of the save
    std::vector<Board::Disagreement> additions;  // the disagreements this save adds
    bool replaceDisagreements = false;            // this save replaces all older disagreements
    std::optional<DayCounts> shadowSoundDays;
    std::optional<DayCounts> shadowComponentDays;
    // The observations whose counts are already inside `tallies`.
    std::optional<std::set<Uuid>> observationReceipts;

    json::Value toJSON() const;
    static std::expected<Scoreboard, json::DecodeError> fromJSON(const json::Value& value);
    friend bool operator==(const Scoreboard&, const Scoreboard&) = default;
};

// The durable state of one pair: the content of its scoreboard file.
struct ScoreboardState {
    struct Entry {
        std::int64_t sequence = 0;  // the save (or, when attached, the highest applied sequence)
        std::int64_t position = 0;  // index in that save's list (or the entry count when attached)
        Board::Disagreement value;

        json::Value toJSON() const;
        static std::expected<Entry, json::DecodeError> fromJSON(const json::Value& value);
        friend bool operator==(const Entry&, const Entry&) = default;
    };

    Uuid epoch{{}};                  // fixed at creation; saves of another epoch never apply
    std::int64_t through = -1;       // every sequence 0 … through is applied
    std::set<std::int64_t> received;  // applied beyond through + 1, waiting for the gap to close
    std::int64_t tallySequence = -1;  // the save whose tallies `tallies` holds
    std::int64_t resetSequence = 0;   // the last applied reset of the disagreements
    Tallies tallies;
    std::optional<DayCounts> shadowSoundDays;      // at most 7 days once counted into
    std::optional<DayCounts> shadowComponentDays;  // at most 7 days once counted into
    std::vector<Entry> entries;                    // sorted by (sequence, position), at most 2000
    std::set<Uuid> attachments;                    // disagreement events already attached
    std::optional<std::set<Uuid>> observationReceipts;
    // Observations counted into `tallies` that no later save has yet included. Stored as an
    // object keyed by the observation id's text.
    std::optional<std::map<Uuid, ScoreboardIncrement>> unincorporatedObservations;

    // The state of a new epoch: nothing applied, nothing counted.
    static ScoreboardState empty(const Uuid& epoch);

    // Merges a saved scoreboard. False (and nothing changes) when it belongs to another epoch or
    // has a negative sequence; true otherwise, also when it was applied before (then only its
    // observation receipts are merged).
    bool apply(const Scoreboard& scoreboard);

    // Appends `disagreement` as an attached entry (sequence: the highest applied one; position:
    // the entry count), keeping the newest 2000, unless an entry already stands for it: same
    // sound and outcome, and the same detection ID when it has one, else the same clip. True
    // when appended.
    bool attach(const Board::Disagreement& disagreement);

    // {tallies, the entries' values in order, the two day maps}.
    Board board() const;
    // The larger of `through` and the largest element of `received`.
    std::int64_t highestAppliedSequence() const;

    json::Value toJSON() const;
    static std::expected<ScoreboardState, json::DecodeError> fromJSON(const json::Value& value);
    friend bool operator==(const ScoreboardState&, const ScoreboardState&) = default;
};

// The pair identifier of a pair key: the SHA-256 of its UTF-8 bytes, 64 lowercase hexadecimal
// digits. Records and files name pairs only by it.
std::string pairID(std::string_view pairKey);

// A state started from an observation: the observation's epoch with its bootstrap applied as
// save 0. The observation's own result is not counted.
ScoreboardState initialState(const ScoreboardObservation& observation);

// Counts the observation `id` into `state` once: an id among the state's receipts is ignored;
// otherwise its result is counted, kept as unincorporated and its id added to the receipts. The
// observation's epoch and bootstrap are not compared with the state.
void applyObservation(const ScoreboardObservation& observation, const Uuid& id, ScoreboardState& state);

// Counts one result into the tallies; a "shadowSound" result also into the day map (the local
// day of `when`), which then keeps only its 7 latest days.
void increment(const ScoreboardIncrement& increment, ScoreboardState& state);

// An in-memory scoreboard as the journal carries it: tallies of admissible sound names only,
// disagreements other than "shadowSound" of admissible sounds whose clips have a stable address,
// and the day maps cleaned by `admittedDays`.
Board journalBoard(const ShadowScoreboard& scoreboard);

// Day counts without days that are not "yyyy-MM-dd", sounds that are not admissible sound
// names, and negative counts. A day left without sounds stays, empty. Absent stays absent.
std::optional<DayCounts> admittedDays(const std::optional<DayCounts>& days);

// A journal board back in memory: each disagreement's clip is resolved to its present file; a
// clip that does not resolve drops its disagreement. Reads the disk through the clip address index.
ShadowScoreboard expandedBoard(const Board& board);

}  // namespace burlix::HistoryPersistence
