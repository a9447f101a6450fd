#pragma once
// SidecarStore: the only road to change a clip's JSON sidecar after the clip was saved.
//
// A sidecar `<clip folder>/.metadata/<name>.json` holds one JSON object. The store treats it as
// opaque: it never adds, removes or checks a key, and it never creates a sidecar. It gives three
// guarantees:
// - Exclusion: one sidecar operation at a time in the process (the store lock), and one per
//   clip folder across processes (an exclusive flock on the metadata folder's ".sidecar.lock",
//   created 0644 when missing and never removed).
// - A strict, identity-checked read: the file must be a regular file of at most 8 MiB, it is
//   parsed as exactly one JSON object without repeated keys, and its identity (device, inode,
//   mode, size, modification and status-change times) must stay the same while it is read.
// - A checked atomic write: the new content (pretty-printed, sorted keys) goes to a temporary
//   ".sidecar-<UUID>.tmp" (0600) in the same folder, is synced and renamed over the sidecar only
//   if the sidecar is still the very file that was read and both folders are still the ones
//   opened; then the folder is synced. Equal content is not rewritten but made durable (no sync
//   at all when it is the very file the store last wrote or synced there, unchanged since).
// Changes by anyone who does not take the folder lock (the user, a file manager, a moving tool)
// are caught by the identity checks and reported as `changed`, never overwritten.
//
// Threads: any. Lock order: the store lock, then the folder flock. The store lock is not
// re-entrant: a `body` or `beforeWrites` that calls the store again gets a failure (EDEADLK
// inside), never a hang. The clip address index and the metadata sync are told after both locks
// are released.
#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "Burlix/persistence/StrictJSON.h"
#include "Platform/Files.h"
#include "Platform/Json.h"

namespace burlix::SidecarStore {

// Why an operation failed, in the store's own terms.
enum class Failure {
    // The folder, the lock, the sidecar or the temporary file cannot be opened or locked, the
    // sidecar is not a regular file or is too large, the path is protected, or the store is
    // busy for a batch.
    unavailable,
    // A folder or the sidecar is no longer what was opened or read, or its content is not what
    // the caller expected.
    changed,
};

// Any error of `applyChecked`: the store's own failure, a sidecar that is not one strict JSON
// object, an object the JSON writer refuses (a non-finite number, invalid UTF-8), or the error
// of a file call or of the caller's `beforeWrites`.
struct Error {
    enum class Kind { failure, document, serialisation, system };
    Kind kind = Kind::failure;
    Failure failure = Failure::unavailable;          // Kind::failure
    std::optional<StrictJSON::Failure> documentFailure;  // Kind::document: the scanner's refusal, if it was one
    PosixError posix;                                // Kind::system
    std::string message;                             // Kind::document and Kind::serialisation: for logs

    static Error of(Failure failure);
    static Error of(PosixError error);
    static Error of(const StrictJSON::Error& error);
    static Error serialisation(std::string message);
    // "changed", "unavailable", "document: duplicate key ...", "EIO (Input/output error)", ...
    std::string describe() const;
};

// One compare-and-swap replacement of a batch.
struct CheckedUpdate {
    std::filesystem::path sidecar;
    // The content the caller read earlier and expects to find, and the content to write. Both
    // JSON objects; shared so that this header needs only the JSON declarations.
    std::shared_ptr<const json::Value> expected;
    std::shared_ptr<const json::Value> replacement;
    // Device and inode of the clip folder (the folder holding ".metadata") when the caller
    // looked at it.
    std::int64_t folderDevice = 0;  // the whole dev_t
    std::uint64_t folderInode = 0;
};

// Reads one sidecar, lets `body` change the object in place, and writes it back. True when the
// changed object (or the unchanged one, made durable) is on disk; false on every failure (a
// protected path, a missing sidecar, a folder or lock that cannot be had, a document that is not
// one strict JSON object, a `body` that throws, an object the writer refuses, any identity
// change, any file error), with the sidecar then as it was. `body` is not called when the sidecar
// could not be read, and must not call the store. Waits for the store lock and the folder's
// flock. After success, and outside both locks: the clip address index is told about the clip
// (when the sidecar lies in a ".metadata" folder and ends in ".json"), and with `syncClip` the
// clip's embedded-metadata rewrite is scheduled.
bool update(const std::filesystem::path& sidecar, bool syncClip, const std::function<void(json::Value&)>& body);

// Asks for the embedded metadata of `clip` to be rewritten after `update` with `syncClip` changed
// its sidecar; called outside both locks, on the updating thread. Installed once at launch by the
// clip metadata sync; while none is installed, no rewrite is asked for.
inline std::function<void(const std::filesystem::path& clip)> scheduleClipSync;

// Makes the sidecar's present content durable, after checking it equals `expected` when one is
// given (compared by their pretty-printed text). True when that content is on stable storage.
// Tells nobody.
bool flush(const std::filesystem::path& sidecar, const json::Value* expected = nullptr);

// A batch of compare-and-swap replacements over several sidecars and folders, all checked before
// any is written: every sidecar's present content must equal its `expected`, every replacement
// must be one the store can write and read back, and each clip folder must still be the one of
// the group's first update. Never waits: a busy store lock or a folder locked by another process
// fails with `unavailable` at once. `beforeWrites` runs after the checks, under all the locks;
// its error stops the batch before anything is written. A failing write stops the batch there:
// earlier replacements stay written, later ones are not attempted. Tells neither the index nor
// the metadata sync (the caller does).
std::expected<void, Error> applyChecked(std::span<const CheckedUpdate> updates,
                                        const std::function<std::expected<void, PosixError>()>& beforeWrites);

// The object of `sidecar` as this process last wrote it or made it durable through the store,
// while the file there is still that very file (device, inode, mode, size, modification and
// status-change times as the store saw them after its write); none otherwise (never written here,
// changed since, gone, or pushed out of the few remembered). Spares the readers that follow a
// write of the program's own (the index, the tag history, the file comment, the transcript) a
// read and parse of bytes the store has just parsed. Any thread; takes no store or folder lock.
std::shared_ptr<const json::Value> lastWritten(const std::filesystem::path& sidecar);

// The sidecar's object for a reader that takes no lock: `lastWritten` while that holds, else the
// file read and parsed as `SidecarFiles::readObject` reads it; none when it cannot be read as a
// JSON object. Any thread.
std::shared_ptr<const json::Value> current(const std::filesystem::path& sidecar);

// Remembers a sidecar that was created outside the store (a clip's first sidecar, which the
// capture save writes together with the clip) as `lastWritten` remembers the store's own writes:
// when the file at `sidecar` is now a regular file holding exactly `bytes`, the object `bytes`
// parse to (as `SidecarFiles::readObject` parses them) is kept with that file's identity, so the
// readers that follow the save need no read and parse of their own. Otherwise, or when `bytes`
// are not one JSON object, nothing is kept. Reads the file once; writes nothing; any thread.
void rememberCreated(const std::filesystem::path& sidecar, std::string_view bytes);

// Removes the temporary files (".sidecar-<UUID>.tmp") that writes killed before their rename left
// in the ".metadata" folder of every clip folder under `clipsRoot` (`CaptureLayout::clipFolders`),
// each logged once ("sidecar-temporary-removed"). Only while nobody writes there: under the
// store lock and the folder's flock, and a folder whose flock another process holds is passed
// over for the next launch. Returns how many files were removed. Waits for the store lock; for
// the launch's folder pass, off the main actor.
std::size_t removeLeftTemporaries(const std::filesystem::path& clipsRoot);

// The largest sidecar the store reads, in bytes (8 MiB).
inline constexpr std::int64_t maximumSidecarBytes = 8 * 1024 * 1024;

// A test seam: called at fixed points of every operation, with the sidecar (or folder) in hand,
// so that tests can change the file system between two steps. Set once before the operations
// run; never set by the program.
enum class Step {
    folderLocked,       // the metadata folder is open and its flock held; the sidecar not yet opened
    sidecarRead,        // the sidecar was read and checked; the caller's change comes next
    temporaryWritten,   // the new content is written and synced; the identity checks and the rename come next
};
inline std::function<void(Step, const std::filesystem::path&)> testHook;

}  // namespace burlix::SidecarStore
