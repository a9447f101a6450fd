#pragma once
// CatchUpStackPersistence: the catch-up stack's cards across restarts. A new card is durable as
// its offer ("review-offer", kept in the recovered-offers file); every other change of the cards
// (a card leaving, a new order, a restore) is journalled as a snapshot under "review-stack"; the
// handler keeps the newest snapshot it has seen in "catch-up-stack.json" (an older payload
// rewrites the stored newer one). At launch the restore reads the stored snapshot, the snapshots
// still pending in the journal and the recovered offers, and leaves out what the verdict log or
// the verdict journal says was reviewed.
//
// Damage never blocks the stack for good: a stored file over 16 MiB (checked before reading) or
// one that does not decode is moved aside ("<file>.damaged-<UUID>", one log line) and the stack
// goes on without it; a stored item that the privacy filter rejects is dropped with one log line
// and the rest kept; a journal payload that can never apply is set aside by the journal.
//
// Every function here blocks on files and may wait for the journal: never on the main thread.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Burlix/review/CatchUpStackItem.h"
#include "Platform/Clock.h"
#include "Platform/Files.h"
#include "Platform/Uuid.h"

namespace burlix {

class PersistenceJournal;
struct VerdictRecord;

namespace CatchUpStackPersistence {
// The most cards the stack holds and the most offers the recovered-offers file keeps: more than
// anyone catches up on one by one (a morning of pops while away), few enough that a new card
// costs the same on a full stack as on a short one. The oldest give way to new ones.
inline constexpr std::size_t maximumCards = 500;
}  // namespace CatchUpStackPersistence

// Where the stack keeps its things. `standard()`: the shared journal, the system clock and the
// files "catch-up-stack.json", "recovered-review-offers.json" and "Journal State" in the
// Application Support folder "Burlix".
struct ReviewStackPlaces {
    PersistenceJournal* journal = nullptr;  // the shared journal when null
    std::filesystem::path stackFile;
    std::filesystem::path offersFile;
    std::filesystem::path journalState;
    const Clock* clock = nullptr;  // the system clock when null
    // The most cards this stack holds; tests of the bound make it small.
    std::size_t maximumCards = CatchUpStackPersistence::maximumCards;

    static ReviewStackPlaces standard();
    PersistenceJournal& journalOrShared() const;
    const Clock& clockOrSystem() const;
};

namespace CatchUpStackPersistence {

inline constexpr std::string_view journalKind = "review-stack";
// The largest stack or offers file read, in bytes.
inline constexpr std::int64_t maximumFileBytes = 16 * 1024 * 1024;

// Stored stack data: exactly one of the two is present.
struct DecodedStack {
    std::optional<CatchUpStackItem::Snapshot> snapshot;
    std::optional<std::vector<CatchUpStackItem::Item>> legacyItems;
    std::size_t droppedItems = 0;  // items the privacy filter rejected
};

// Why stored data could not be used.
struct ReadError {
    enum class Kind { posix, malformed, unsupportedState };
    Kind kind = Kind::malformed;
    PosixError posix{};
    std::string message;
};

// Decodes a stored stack (one snapshot object, or a legacy array of items) after the strict scan
// (no duplicate key, no deeper nesting than 128). Items the privacy filter rejects are left out
// and counted.
std::expected<DecodedStack, ReadError> decodedStack(std::string_view bytes);

// The bytes of `file`, none when it does not exist; fails with EFBIG when it is larger than
// `maximumFileBytes` (nothing of it read), else as DurableIO::readIfPresent.
std::expected<std::optional<std::string>, PosixError> readCapped(const std::filesystem::path& file);

// Moves a stored file that cannot be used aside, with one log line naming `what`.
void setAside(const std::filesystem::path& file, std::string_view what);

// Keeps the newest of the payload's snapshot and the stored one in `file`. False to retry.
bool applyStackSnapshot(std::string_view payload, const std::filesystem::path& file);
// The "review-stack" handler over `places.stackFile`; payloads that can never apply (not a
// snapshot) are reported to the journal as permanent failures.
bool applyJournalStack(const Uuid& id, std::string_view payload, const ReviewStackPlaces& places);

// The verdict log's records (strict) followed by those of the durable "verdict-history"
// payloads that decode; fails when the log cannot be read.
std::expected<std::vector<VerdictRecord>, std::string> reviewRecords(PersistenceJournal& journal);
// The durable "verdict" payloads that decode.
std::vector<PendingVerdictsStore::Operation> pendingVerdicts(PersistenceJournal& journal);
// `reviewRecords` and `pendingVerdicts` of `journal`, indexed. The index is kept and handed out
// again while the verdict log is the same file, unchanged (inode, size, modification time), and
// the journal holds the same durable "verdict-history" and "verdict" intents: an offer on a long
// day of verdicts does not read and decode them all again. Fails as `reviewRecords`. Any thread
// but the verdict log's queue.
std::expected<std::shared_ptr<const CatchUpStackItem::ReviewedIndex>, std::string> reviewedIndex(
    PersistenceJournal& journal);

// The items to restore, in display order: the newest snapshot of the file and the journal's
// pending ones (or the file's legacy list), and the recovered offers it lacks, less what was
// reviewed. New cards are not journalled as snapshots (their offer already is), so the offers
// the snapshot lacks came after it: they stand where new cards enter, on top when
// `newestOnTop` (newest first), else at the bottom (oldest first).
// Blocks (journal load, files); not on the main thread.
std::expected<std::vector<CatchUpStackItem::Item>, std::string> readRestoredItems(const ReviewStackPlaces& places,
                                                                                  bool newestOnTop = true);

}  // namespace CatchUpStackPersistence

}  // namespace burlix
