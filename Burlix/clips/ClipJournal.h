#pragma once
// ClipJournal: the journal kinds that change a clip's sidecar or its embedded metadata, so that
// such a change survives a crash and still finds its clip after the clip moved.
//
// Four kinds, registered in this order before the journal replays anything:
// - "sidecar-patch": sets one allow-listed sidecar field unless a newer patch of that field was
//   applied ("journalPatchVersions"), then asks for the embedded metadata to follow;
// - "metadata-rewrite": rewrites the clip's embedded metadata now (through `syncDetailed`);
// - "tag-observe": reads the clip's tags and records them in its tag history (`observeDurably`);
// - "tag-history": appends one observation to the sidecar's "tagHistory", once per intent.
// Every payload names its clip by its `JournalClipReference`, resolved again on every run.
//
// An intent that can never apply (a payload that does not decode, a field outside the
// allow-list, a version that is no finite number, a patch value that is no object with "value",
// a source that is none of the four, a tag-history entry for a clip whose sidecar is gone for
// good: removed, or unable to exist beside a ".metadata" that is a file) is set aside instead of
// being retried for ever; a clip that cannot be found now, a lock that cannot be had, a failed
// sidecar write or a sidecar still on its way with a move of the clip (which the handler asks
// recovery to finish) are retried.
//
// Threads: handlers run on the journal's apply queues; `request` from any thread; `record` never
// on the main thread nor the journal's queue (it waits for the journal twice). Lock order: the
// clip's tag lock, then the sidecar store's.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Uuid.h"

namespace burlix {
class PersistenceJournal;
}

namespace burlix::ClipJournal {

inline constexpr const char* sidecarPatchKind = "sidecar-patch";
inline constexpr const char* metadataRewriteKind = "metadata-rewrite";
inline constexpr const char* tagObserveKind = "tag-observe";
inline constexpr const char* tagHistoryKind = "tag-history";

// The origins of a tag observation, as `ClipTagHistory.Source` raw values.
bool isTagSource(std::string_view source);

// What a rewrite of a clip's embedded metadata came to.
struct SyncOutcome {
    enum class Kind { done, skipped, failed };
    Kind kind = Kind::done;
    std::string reason;  // skipped: why ("recovery-capacity", "permanent-backup", ...); failed: the code
};

// The metadata sync's services, installed once at launch by the metadata sync and the tag
// history. Unset: the sync counts as on when the user default "flacMetadataSync" is true, and
// rewrite and observation intents wait (false) until their services are there.
inline std::function<bool()> metadataSyncEnabled;
inline std::function<SyncOutcome(const std::filesystem::path& clip, std::string_view reason)> syncDetailed;
inline std::function<bool(const std::filesystem::path& clip, std::string_view source)> observeDurably;

// Registers the four handlers on `journal`, in the order above.
void registerJournalHandlers(PersistenceJournal& journal);

// Queues a "metadata-rewrite" or "tag-observe" intent for the clip; false when the clip has no
// journal address (the caller then does the work itself) or the request cannot be encoded.
// Returns before the intent is written. Any thread.
bool request(const std::filesystem::path& clip, std::string_view kind, std::string_view source, PersistenceJournal& journal);

// Records the clip's approved tags among `tags` in its tag history, durably: none when the clip
// has no journal address (the caller writes the entry itself); true when recorded, or when the
// history already ends with these tags, or when the clip's sidecar is gone for good (nothing to
// record in; logged once per clip; the day folder is walked to tell once per clip and run, while
// the same audio stays there without a sidecar); false when not recorded now, a sidecar still on its way with
// a move among those (an intent may stay pending for the "tag-history" handler). The caller holds the clip's tag lock. Not on the main thread
// nor the journal's queue.
std::optional<bool> record(const std::vector<std::string>& tags, const std::filesystem::path& clip, std::string_view source,
                           PersistenceJournal& journal);

// A test seam: called by `record` once its intent is durable ("appended") and once its entry is
// written ("applied"). Set once before use; never set by the program.
inline std::function<void(std::string_view step)> testPoint;

}  // namespace burlix::ClipJournal
