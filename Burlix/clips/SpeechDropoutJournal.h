#pragma once
// SpeechDropoutJournal: makes the speech-dropout marks durable. It keeps no state of its own:
// everything lives in the write-ahead journal, in the day log files of the speech dropouts
// folder, in one small resolution file per settled event under the journal state folder, and in
// the clips' sidecars.
//
// Submitting side (any thread; each call only hands an intent to the journal's queue, and every
// failure is silent): `record` journals a dropout's log line ("speech-dropout-history"),
// `recordMark` a mark for an already saved clip ("speech-dropout-mark") and `recordResolution`
// the settling of an event, with its clip or none ("speech-dropout-capture").
//
// Applying side (the journal's apply queues): the history handler appends the line once to its
// day file (recognised again by "journalIntentID") and writes each event's mark into its clip's
// sidecar; it stays pending while an event's clip may still be saved, and completes once a
// resolution for the event is known or its clip is found in the day folder. Every handler may
// run more than once for one intent and leaves the same result. Payloads that can never apply
// are set aside with a permanent failure instead of being retried for ever.
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "Burlix/clips/SpeechDropoutMarks.h"
#include "Burlix/persistence/JournalClipReference.h"
#include "Platform/Clock.h"
#include "Platform/Json.h"
#include "Platform/Uuid.h"

namespace burlix {

class PersistenceJournal;

namespace SpeechDropoutJournal {

inline constexpr std::string_view historyKind = "speech-dropout-history";
inline constexpr std::string_view markKind = "speech-dropout-mark";
inline constexpr std::string_view captureKind = "speech-dropout-capture";

// The resolution files are tiny; anything larger is not one of ours and is not read.
inline constexpr std::int64_t maximumResolutionBytes = 1024 * 1024;

// A mark for the clip at a stable journal address. JSON {"clip", "mark"}, both required.
struct MarkPayload {
    JournalClipReference clip;
    SpeechDropoutMarks::Mark mark;

    json::Value toJSON() const;
    static std::expected<MarkPayload, json::DecodeError> fromJSON(const json::Value& value);
};

// An event settled: its id, when (seconds since 1970, the version) and its clip, absent when it
// settled without one. JSON "eventID", "version", "clip" (only when present).
struct Resolution {
    Uuid eventID{{}};
    double version = 0;
    std::optional<JournalClipReference> clip;

    json::Value toJSON() const;
    static std::expected<Resolution, json::DecodeError> fromJSON(const json::Value& value);
    bool operator==(const Resolution&) const = default;
};

// --- submitting -------------------------------------------------------------------------------

// Journals a log line, filtered: a refused "topSound" is dropped from "info" and events whose
// sound is refused or whose kind is neither "fired" nor "blocked" leave the line.
void record(const SpeechDropoutMarks::LogLine& line, PersistenceJournal& journal);
// Journals a mark for the clip of `sidecar`; nothing when the clip has no journal address.
void recordMark(const std::filesystem::path& sidecar, const SpeechDropoutMarks::Mark& mark, PersistenceJournal& journal);
// Journals that event `eventID` settled, with the clip of `sidecar` or none; once admitted the
// journal replays, so that history intents waiting for it run again at once.
void recordResolution(const Uuid& eventID, const std::optional<std::filesystem::path>& sidecar,
                      PersistenceJournal& journal, const Clock& clock = Clock::system());

// --- applying ---------------------------------------------------------------------------------

bool applyHistory(const Uuid& id, std::string_view data, PersistenceJournal& journal,
                  const std::filesystem::path& directory, const std::filesystem::path& state);
bool applyMark(const Uuid& id, std::string_view data, PersistenceJournal& journal);
bool applyResolution(const Uuid& id, std::string_view data, PersistenceJournal& journal,
                     const std::filesystem::path& state);

// The newest resolution of an event: its file under `state`, overlaid by the journal's durable
// capture payloads (a later one wins on equal versions). A file that cannot be decoded (or is
// over `maximumResolutionBytes`) is set aside and the lookup goes on; a read error fails it.
std::expected<std::optional<Resolution>, PosixError> resolution(const Uuid& eventID, PersistenceJournal& journal,
                                                                const std::filesystem::path& state);

// The clip of a logged event, searched by its detection ID in the day folder of its detection
// under the clips root: exactly one sidecar (not shadow-only, not under "Siblings" or "Shadow
// Sounds") must list it, and its clip must be a file inside the day folder. Follows no links.
std::optional<std::filesystem::path> findClip(const SpeechDropoutMarks::LogLine::Event& event);

// Registers the three handlers on `journal`: history, mark, capture, in this order.
void registerJournalHandlers(PersistenceJournal& journal, const std::filesystem::path& directory,
                             const std::filesystem::path& state);
// Fills the history registration's speech dropout slot, so that the launch registers the kinds.
void installJournalServices();

}  // namespace SpeechDropoutJournal
}  // namespace burlix
