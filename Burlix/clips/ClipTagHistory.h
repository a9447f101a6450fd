#pragma once
// ClipTagHistory: the history of the Finder tags a clip has carried, kept in its sidecar under
// "tagHistory" as a JSON array of entries, oldest first: {"at", "tags", "source"}, plus
// "retainedTags" for a conflict and "intentID" for an entry the clip journal wrote. Entries are
// only ever appended.
//
// An observation goes through the clip journal when the clip has a journal address (so that a
// crash does not lose it); otherwise it is queued in memory and worked off on the queue
// "<bundle id>.tag-history", one pending observation per clip, a folder-watch ("finder") source
// winning over any other. The in-memory queue is not persisted.
//
// Threads: `schedule` from any thread; the observing operations off the main thread (the
// journal's synchronous record needs a background thread). `pendingLock` (inside) guards only the
// pending map, never file work.
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "BurlixCore/support/RawValue.h"
#include "Platform/Clock.h"

namespace burlix {
class SerialQueue;
}

namespace burlix::ClipTagHistory {

// Who set or saw the tags.
enum class Source {
    burlix,    // the application changed them
    finder,    // a change seen in the clip folder
    scan,      // the tags at capture, or a sync's look not caused by a folder change
    backfill,  // the metadata backfill's pass over all clips
};
std::string_view rawValue(Source source);

// The first "tagHistory" of a new sidecar: one entry {"at": now, "tags": the approved names of
// `tags`, "source": "scan"}.
json::Value initial(const std::vector<std::string>& tags);

// Records the clip's present approved tags (source `source`) under its tag lock at its current
// location. True when recorded or when there is nothing to record (a protected clip, not FLAC);
// false when the lock or the tag read fails or the clip keeps moving. A damaged tag attribute is
// reported by the tag reader; any other failure is logged once per clip and launch as
// "tag-history-read-failed clip=<clipID> file=<path> cause=<why>".
bool observeDurably(const std::filesystem::path& clip, Source source);

// Appends an observation of approved `tags` unless the last entry holds the same tags; reports
// them to the trigger log first ("burlix" always, "finder" only when they differ from the last
// entry's). Through the clip journal when it answers, else directly into the sidecar (no
// re-embedding). True when recorded.
bool append(const std::vector<std::string>& tags, const std::filesystem::path& clip, Source source);

// Asks for the clip's tags to be observed: handed to the clip journal ("tag-observe") when it
// takes it, else queued in memory and drained on `queue()`. Nothing for a clip under
// ".untrimmed" (as named or standardised) or not FLAC; a clip under ".untrimmed" through a link
// is dropped when the drain reaches it.
void schedule(const std::filesystem::path& clip, Source source);

// A conflict between the visible tags and those of a retained recovery copy, both approved;
// nothing when the last entry records the same conflict. True when the sidecar update succeeded.
bool conflict(const std::filesystem::path& clip, const std::vector<std::string>& visible,
              const std::vector<std::string>& retained);

// The retained copy's tags seen again on the clip (callers pass equal lists): a "recovery" entry
// of `retained` as given, always appended. True when the sidecar update succeeded.
bool retainedObservation(const std::filesystem::path& clip, const std::vector<std::string>& visible,
                         const std::vector<std::string>& retained);

// The queue of the in-memory drain.
SerialQueue& queue();
// Runs `done` on `queue()` once every drain queued before has run (the quit job).
void afterDrains(std::function<void()> done);
// Waits until every drain queued before has run. Never from `queue()` itself.
void flush();

// --- hooks, set once at launch --------------------------------------------------------------------

// The clip journal's durable record of an observation: true or false when the clip has a journal
// address, none when it has none (unset: none, so the sidecar is updated directly).
inline std::function<std::optional<bool>(const std::vector<std::string>& tags, const std::filesystem::path& clip,
                                         Source source)>
    recordInJournal;
// The clip journal's request of kind `kind` ("tag-observe") for the clip; true when the journal
// owns it (unset: false, so the observation is queued in memory).
inline std::function<bool(const std::filesystem::path& clip, std::string_view kind, std::string_view source)>
    requestInJournal;
// Hands the clip's tags to the trigger log as a verdict event, not awaited (it only queues the
// event); installed by the trigger log at start-up beside DetectionHistory::triggerLogRecord.
// Unset: nothing.
inline std::function<void(const std::filesystem::path& clip, const std::vector<std::string>& tags)> triggerLogVerdict;
// The wall clock of the entries' "at"; unset: the system clock.
inline std::function<Clock::Date()> now;

}  // namespace burlix::ClipTagHistory

namespace burlix {
template <>
std::span<const ClipTagHistory::Source> allCases<ClipTagHistory::Source>();
template <>
std::optional<ClipTagHistory::Source> fromRawValue<ClipTagHistory::Source>(std::string_view text);
}  // namespace burlix
