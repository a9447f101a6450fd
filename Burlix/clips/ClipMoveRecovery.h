#pragma once
// ClipMoveRecovery: moving a clip to another folder safely. A move is two renames, the audio file
// and then its sidecar; a crash between them would leave the sidecar behind. So before the first
// rename the mover writes a plan into the sidecar ("journalClipMove": the addresses of the audio
// before and after, and the SHA-256 of its bytes), and recovery later finishes such a move
// forward: when the file at the planned destination hashes the same, the sidecar follows its audio.
// Recovery never moves audio back, never replaces a sidecar and never deletes anything; where the
// evidence is incomplete it changes nothing.
//
// A mover moves one clip in this order: create the destination's ".metadata" folder; `prepare`
// (when the clip has a sidecar; a failure abandons the move before anything moved); rename the
// audio; `syncDirectories`; rename the sidecar (on failure rename the audio back and fail);
// `syncDirectories` again; `ClipIndex::moved`, which also ends the registry's interest in the move.
// Movers hold the tag lock of one of the two folders throughout.
//
// Process-wide state, all in memory and empty at launch: the registry of moves prepared or found
// half done (`Endpoint`s, at most 20,000) and the records of folder walks (at most 256), both
// guarded by one non-re-entrant lock that is held only for map work: no file is touched and no
// other lock taken under it. Every operation may run on any thread. Only the plans in the sidecars
// are durable; after a crash a folder walk finds the half-done moves again.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "Platform/Clock.h"
#include "Platform/Files.h"
#include "Platform/Json.h"

namespace burlix::ClipMoveRecovery {

// The sidecar key that holds a move's plan.
inline constexpr const char* planKey = "journalClipMove";
// New registry entries are refused while this many are present.
inline constexpr std::size_t maximumPreparedMoves = 20000;
// Walk records kept; an old finished one gives way to a new folder.
inline constexpr std::size_t maximumWalkRecords = 256;
// A folder is walked again at the earliest this long after its last walk, in seconds.
inline constexpr double walkSpacingSeconds = 5;
// A walk looks at no more entries than this, and gives up beyond these many sidecars or audio
// addresses (recovering nothing).
inline constexpr std::int64_t walkEntryBudget = 100000;
inline constexpr std::size_t walkMaximumSidecars = 20000;
inline constexpr std::size_t walkMaximumAddresses = 20000;
// Audio is hashed in chunks of this many bytes.
inline constexpr std::size_t hashChunkBytes = 65536;

// A move's plan as its sidecar stores it: addresses, never paths, so that no sidecar's text can
// send a file anywhere; and the SHA-256 of every byte of the audio, as 64 lowercase hex digits.
struct Plan {
    std::string source;
    std::string destination;
    std::string audioHash;

    json::Value toJSON() const;
    // All three members required as strings; other keys ignored.
    static std::expected<Plan, json::DecodeError> fromJSON(const json::Value& value);
    friend bool operator==(const Plan&, const Plan&) = default;
};

// A registry entry: a move not yet known to be finished. Not attempted before `eligibleAt`
// (uptime seconds); `failures` counts unfinished attempts (at most 64); `running` while an attempt
// is under way.
struct Endpoint {
    std::filesystem::path source;
    std::filesystem::path destination;
    double eligibleAt = 0;
    std::int64_t failures = 0;
    bool running = false;
};

// The address of a file URL: its parent folder with symbolic links resolved, the file name, no
// "." or "..", hashed with SHA-256 (64 lowercase hex digits). The file need not exist.
std::string address(const std::filesystem::path& url);

// SHA-256 of every byte of a regular file, read in 64 KiB chunks without following a final link.
// EIO when it cannot be opened or is not a regular file; a read's own error otherwise.
std::expected<std::string, PosixError> fileHash(const std::filesystem::path& url);

// Before the audio is renamed: keeps the clip's present journal address in its sidecar, writes
// the plan into the sidecar and registers the move. Errors: EPERM for a protected source or
// destination; EIO for a source that is not a regular file (a link is not), audio that cannot be
// hashed or a sidecar that cannot be updated; ENOSPC when the registry is full (the plan is in the
// sidecar by then, which does no harm); the address keeper's and the hash read's own errors.
// An entry already registered for the source keeps its destination. `registryCapacity` as for
// `registerMove`.
std::expected<void, PosixError> prepare(const std::filesystem::path& source, const std::filesystem::path& destination,
                                        std::size_t registryCapacity = maximumPreparedMoves);

// Makes the renames of a move durable: flushes the folders of both files (and of both sidecars
// with `includeSidecars`) and their ancestors up to the day folder, deepest first, each once.
// Without a day folder within six levels, only each starting folder and its parent. EIO for a
// folder that cannot be opened or flushed (EINVAL and ENOTSUP from the flush are ignored).
std::expected<void, PosixError> syncDirectories(const std::filesystem::path& source,
                                                const std::filesystem::path& destination, bool includeSidecars);

// Finishes the half-done moves under `folder` (callers pass a day folder): first the due registry
// entries whose source lies under it, then, at most once every 5 s per folder, a walk of the
// whole tree for sidecars whose plans name audio that has gone. Reports nothing: unreadable files
// count as absent, a failed attempt logs one line and backs off (5, 10, 20 … 160 s, then 300 s).
// `entryBudget` bounds the walk (the program's is `walkEntryBudget`).
void recoverIfNeeded(const std::filesystem::path& folder, const Clock& clock = Clock::system(),
                     std::int64_t entryBudget = walkEntryBudget);

// Whether a registered move of this clip (or of its sibling-microphone clip) is half done: its
// source audio gone and its sidecar left behind. Journal handlers that found the clip then try
// again later.
bool hasPendingMove(const std::filesystem::path& clip);

// Whether `clip`'s sidecar is on its way to it: a move to `clip`, registered or cut short and
// found by a walk of `folder` (callers pass the clip's day folder), has renamed the audio that
// `clip` holds (the plan's hash) and left the sidecar with its plan beside the audio's former
// place, for the mover or recovery to bring. Reads files only and takes no tag lock, so it may be
// called under one. Unreadable files count as absent; a walk over `entryBudget` finds nothing,
// as recovery would finish nothing there either.
bool hasPendingArrival(const std::filesystem::path& clip, const std::filesystem::path& folder,
                       std::int64_t entryBudget = walkEntryBudget);

// --- the registry ------------------------------------------------------------------------------

// Registers a move under its source's address path. False (nothing changed) when the source has
// no entry and the registry holds `registryCapacity` entries (the program's is
// `maximumPreparedMoves`; tests of a full registry pass a small one); an existing entry is left
// as it is.
bool registerMove(const std::filesystem::path& source, const std::filesystem::path& destination,
                  std::size_t registryCapacity = maximumPreparedMoves);
// The move from `from` finished: its entry, if any, leaves the registry.
void forget(const std::filesystem::path& from);
// {"prepared": entries, "applying": entries running, "backoff": entries not yet due}.
std::map<std::string, std::int64_t> status(const Clock& clock = Clock::system());
// `status` as the control server's "journal" reply carries it under "moves".
json::Value statusJSON();

}  // namespace burlix::ClipMoveRecovery
