#pragma once
// ClipMetadataRecovery: keeps the file that a swap displaced from a clip's place (a metadata
// rewrite, a tag change, a lengthened horse call) as a recovery copy, until the clip is known to
// carry the same extended attributes.
//
// The copies live in the recovery folder ("Burlix/Backfill/FLACRecovery" under Application
// Support), each named by a fresh UUID + ".flac", listed in "index.json" (a JSON array of
// entries). A copy costs no copying: an anchored copy is a second name of the clip's inode, a
// retained file is renamed into the folder or unlinked when the anchor already holds it.
//
// How a replacement uses it: `prepare` (capacity and safety checks; nothing written), the new file
// staged beside the clip, optionally `anchorBeforeSwap`, the atomic swap and a folder sync, then
// `retain` with the displaced file.
//
// Every operation runs under one process-wide lock, and also under an exclusive `flock` of the
// folder's ".index.lock", so that the command-line modes, which tag clips beside the running
// application, never interleave their index updates with it. The clip's tag lock, when held, is
// always taken before. Any thread.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Platform/Clock.h"

namespace burlix {
class BackgroundThreads;
}

namespace burlix::ClipMetadataRecovery {

enum class RecoveryError {
    unavailable,     // a file-system step on the folder, the clip or a copy failed, or the sidecar
    capacity,        // the folder is full
    differentVolume, // the clip and the folder are on different volumes
    unsafeLocation,  // the folder lies in the clip library or in (or is) the clip's own folder
    corrupt,         // the folder or the index is not as the index says
};
std::string_view name(RecoveryError error);

// Attribute name (without "user.") to bytes.
using Attributes = std::map<std::string, std::string>;

inline constexpr int maximumCount = 512;
inline constexpr std::int64_t maximumBytes = 1'073'741'824;
inline constexpr const char* indexFileName = "index.json";
inline constexpr const char* lockFileName = ".index.lock";

// Tests point the folder elsewhere; set before use, from one thread.
inline std::optional<std::filesystem::path> folderOverride;
// The wall clock of `stableSince`; unset: the system clock.
inline std::function<Clock::Date()> now;

std::filesystem::path folder();

// Where the copy of `clip`'s displaced file (about `bytes` large) will go. Errors:
// unsafeLocation, unavailable, differentVolume, capacity (512 copies or entries, or more than
// 1 GiB with this one), corrupt.
std::expected<std::filesystem::path, RecoveryError> prepare(const std::filesystem::path& clip, std::int64_t bytes);

// Links the clip's current file under the copy's name and lists it, before a swap. A link whose
// listing fails is removed again.
std::expected<void, RecoveryError> anchorBeforeSwap(const std::filesystem::path& copy, const std::filesystem::path& clip);

// Lists the displaced file (now at `displaced`) as the copy and puts it there. True when its
// attributes equal the clip's, or differ only by the expected tag change (`expectedOldAttributes`
// given and equal to the old attributes; Finder tags and the applied-intent mark aside). A
// mismatch is recorded in the clip's tag history.
std::expected<bool, RecoveryError> retain(const std::filesystem::path& copy, const std::filesystem::path& displaced,
                                          const std::filesystem::path& clip, bool conflict,
                                          const std::optional<Attributes>& expectedOldAttributes);

// Whether a copy belongs to the clip (followed through its recorded moves). Corrupt when the
// folder holds a ".flac" file the index does not list, or changed while looked at.
std::expected<bool, RecoveryError> hasRetainedCopy(const std::filesystem::path& clip);

// Whether a retained copy of the clip (followed through its recorded moves) still differs from
// it as a conflict: recorded as one, or changed since it was retained. Refreshes each of the
// clip's entries (retained tags, digest; a changed copy becomes a conflict, stable from now) and
// records what its tags show in the clip's tag history. Errors: the index's, and unavailable
// when an attribute list (a missing copy's too) cannot be read.
std::expected<bool, RecoveryError> hasDivergentCopy(const std::filesystem::path& clip);

// The status the control socket shows: {"count", "bytes", "maximumCount", "maximumBytes"}, or
// with "error": "unavailable" (and zeros) until the folder was first counted.
nlohmann::json status();

// Walks the copies: records what it learns of each copy's tags in its clip's tag history, marks
// copies whose attributes changed as conflicts, and deletes a copy that has been unchanged for a
// day and either equals its clip or was superseded by an expected tag change without conflict.
// Publishes the status. Never fails; each failure is one log line.
void maintain();

// A day: how long a copy must stay unchanged before it may go.
inline constexpr double stabilitySeconds = 86400;

// The passes of `maintain` that a refusal on the main thread started in the background. The quit
// waits for them (`stopAndWait`), so that none runs on into the exit.
BackgroundThreads& maintenanceThreads();

namespace detail {
// After a `capacity` refusal: off the main thread runs `maintain` and says to try again; on it,
// starts `maintain` on `maintenanceThreads` and says not to.
bool maintainBeforeRetry();
}  // namespace detail

// Runs `body` (returning a std::expected); when it fails with an error `isCapacity` accepts,
// makes room with one maintenance pass and runs it once more, except on the main thread, where
// the pass runs in the background and the refusal is returned at once.
template <class Body, class IsCapacity>
auto withCapacityRetry(Body&& body, IsCapacity&& isCapacity) -> std::invoke_result_t<Body&> {
    auto result = body();
    if (result || !isCapacity(result.error()) || !detail::maintainBeforeRetry()) return result;
    return body();
}

// The SHA-256 (lower-case hex) of the attributes as a sorted JSON object of Base64 values.
std::string digest(const Attributes& attributes);
// The approved Finder tag names among the attributes, each once, sorted; corrupt when the tag
// attribute is not an array of texts.
std::expected<std::vector<std::string>, RecoveryError> tagNames(const Attributes& attributes);

}  // namespace burlix::ClipMetadataRecovery
