#pragma once
// ClipMetadataSync: keeps the metadata embedded in a clip's FLAC file in step with its sidecar.
//
// A caseless namespace, grouped by concern:
// - scheduling: the entry point through which components that changed a sidecar ask for the
//   clip's embedded metadata to be rewritten;
// - the switch, the clip identifier and the short codes of the sync's errors;
// - attribute readers shared by the rewrite, the backfill, recovery and the tag writers;
// - composition: the comments embedded into a clip (one allow-listed JSON comment and the flat
//   `BURLIX_` keys), at capture and at every later rewrite.
//
// Every function here may run on any thread; the composition is a pure function of its
// arguments, of the files it names and of tables built once.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "BurlixCore/clips/ClipFileError.h"
#include "BurlixCore/clips/ClipMetadataPrivacy.h"
#include "BurlixCore/clips/FLACMetadata.h"
#include "Burlix/clips/ClipMetadataRecovery.h"
#include "Platform/Files.h"

namespace burlix::ClipMetadataSync {

// Asks for the clip's embedded metadata to be rewritten (and, with `observeTags`, for its Finder
// tags to be observed first, source "watch" when `reason` is "watch", else "scan"). Does nothing
// for a clip whose path (as given or standardised) has an ".untrimmed" component, whose lowercased
// extension is not "flac", or whose file name begins with ".". Never fails to the caller; any
// thread.
void schedule(const std::filesystem::path& clip, std::string_view reason, bool observeTags);

// The work behind `schedule` for clips that pass its filter: the tag observation and the
// journaled "metadata-rewrite" request. Installed once at launch by the metadata sync; while
// none is installed, accepted requests go nowhere.
inline std::function<void(const std::filesystem::path& clip, const std::string& reason, bool observeTags)> scheduler;

}  // namespace burlix::ClipMetadataSync

// --- the switch, clip identity and error codes ---------------------------------------------------
namespace burlix::ClipMetadataSync {

// The user-defaults keys of the switch: Boolean "flacMetadataSync" (absent or of another type:
// off) and the text of the last safety stop.
inline constexpr const char* enabledKey = "flacMetadataSync";
inline constexpr const char* stoppedKey = "flacMetadataSyncStopped";

// Whether embedded-metadata sync is on, read afresh from the standard defaults on every call.
bool isEnabled();

// A failure of one clip's rewrite.
struct SyncError {
    enum class Kind {
        writeFailed,          // writing the rewritten copy failed (`errnoValue`)
        swapFailed,           // swapping it into place failed (`errnoValue`)
        attributesNotCopied,  // what did not carry over (`names`: attribute names, "copy", "verify", ...)
        readFailed,           // the clip or its metadata cannot be read
    };
    Kind kind = Kind::readFailed;
    std::int32_t errnoValue = 0;
    std::vector<std::string> names;

    static SyncError writeFailed(std::int32_t error) { return {Kind::writeFailed, error, {}}; }
    static SyncError swapFailed(std::int32_t error) { return {Kind::swapFailed, error, {}}; }
    static SyncError attributesNotCopied(std::vector<std::string> names) {
        return {Kind::attributesNotCopied, 0, std::move(names)};
    }
    static SyncError readFailed() { return {Kind::readFailed, 0, {}}; }
    friend bool operator==(const SyncError&, const SyncError&) = default;
};

// The composed JSON comment did not survive the comment gate.
enum class PrivacyError { metadataRejected };

// A snapshot of extended attributes that cannot be written or verified.
struct SnapshotError {
    enum class Kind {
        count,       // `entries` entries for `clips` clips
        differs,     // `clip`: the clipID of a clip whose attributes differ from the snapshot
        unreadable,  // the snapshot file cannot be read as a snapshot
    };
    Kind kind = Kind::unreadable;
    std::int64_t entries = 0;
    std::int64_t clips = 0;
    std::string clip;
    friend bool operator==(const SnapshotError&, const SnapshotError&) = default;
};

// The outcome of a metadata backfill.
struct BackfillResult {
    bool capacityBlocked = false;
    std::int64_t rewritten = 0;
    std::int64_t unchanged = 0;
    std::int64_t skipped = 0;
    std::int64_t failed = 0;
    std::optional<std::filesystem::path> snapshot;
    std::optional<std::string> stoppedAt;  // a clipID
    friend bool operator==(const BackfillResult&, const BackfillResult&) = default;
};

// The counters of a restore of extended attributes from a snapshot.
struct RestoreResult {
    std::int64_t differing = 0;
    std::int64_t restored = 0;
    std::int64_t missing = 0;
    std::int64_t failed = 0;
    friend bool operator==(const RestoreResult&, const RestoreResult&) = default;
};

// Any error that leaves one clip's sync: the sync's own and its neighbours'.
using Error = std::variant<SyncError, PrivacyError, FLACMetadata::MetadataError, ClipMetadataRecovery::RecoveryError,
                           ClipFileError, PosixError, json::WriteError>;

// The short code of an error in outcomes, logs and control replies: "write-failed",
// "swap-failed", "attributes-not-copied", "read-failed", "privacy-rejected" (any PrivacyError),
// "invalid-flac" (any metadata error of the FLAC reader), "recovery-unavailable" (any recovery
// error), and "error" for anything else.
std::string_view code(const SyncError& error);
std::string_view code(PrivacyError error);
std::string_view code(FLACMetadata::MetadataError error);
std::string_view code(ClipMetadataRecovery::RecoveryError error);
std::string_view code(const Error& error);
template <class Other>
std::string_view code(const Other&) {
    return "error";
}

// Each byte as two lower-case hexadecimal digits, no separator.
std::string hex(std::string_view bytes);
// SHA-256 of the bytes, 64 lower-case hexadecimal digits.
std::string sha256(std::string_view bytes);

// The clip's name in logs, recovery records, snapshots and tag history: the sidecar's
// `detectionID` exactly as stored when it is a UUID text; otherwise (no sidecar, a sidecar over
// 8 MiB or not JSON, no or another identifier) "p:" and the first 12 hexadecimal digits of the
// SHA-256 of the clip's standardised path, so that no private path reaches a log.
std::string clipID(const std::filesystem::path& clip);

}  // namespace burlix::ClipMetadataSync

// --- attribute readers ---------------------------------------------------------------------------
namespace burlix::ClipMetadataSync {

// A file's user extended attributes, name (without "user.") to raw bytes; equal when the same
// names hold byte-equal values.
using Attributes = ClipMetadataRecovery::Attributes;

// The number of whole readings `checkedExtendedAttributes` makes before it gives up on
// attributes that keep changing.
inline constexpr int attributeReadAttempts = 4;

// All user extended attributes of the file at `path`, a final symbolic link followed (the file is
// opened O_RDONLY | O_NONBLOCK, so a fifo does not block). A name list that grows while read, or
// a value that grows or vanishes between listing and reading, starts the reading again, at most
// `attributeReadAttempts` times in all; then, and for any other failure (a missing file too),
// `readFailed`.
std::expected<Attributes, SyncError> checkedExtendedAttributes(const std::filesystem::path& path);

// A test seam: called in every reading of `checkedExtendedAttributes` after the names were listed
// and before their values are read, with the attempt number (1 to 4). Never set by the program.
inline std::function<void(int attempt)> attributeReadHook;

// The file's access-control list as text when it says more than the file's mode; none when it
// says no more, or when the file system has none (ENOTSUP) or the file is missing (ENOENT).
// Any other failure: `readFailed`.
std::expected<std::optional<std::string>, SyncError> checkedAccessControl(const std::filesystem::path& path);

}  // namespace burlix::ClipMetadataSync

// --- composition of the embedded metadata --------------------------------------------------------
namespace burlix::ClipMetadataSync {

// The sidecar fields copied into a sibling clip's `primary` (15); those beginning with
// "soundArea" are copied as well.
const std::set<std::string>& primaryKeys();
// What the embedded JSON object may hold: every allowed field plus `verdictTags`,
// `speechDetected`, `embedVersion` and `primary`. Built once.
const ClipMetadataPrivacy::Schema& schema();
// The comment keys composed here, which a rewrite replaces (8).
const std::vector<std::string>& managedKeys();

// The public identity of an input-device object: SHA-256 of a non-empty `uid`, else a text
// `identity` as stored (even empty), else none.
std::optional<std::string> deviceIdentity(const json::Value& device);

// The sidecar with its input devices given their private identities and its detector reduced
// to its public form, sanitised against the allowed fields (`keys`: only those named, and the
// "soundArea…" ones). An empty object when nothing survives.
json::Value filtered(const json::Value& sidecar, const std::optional<std::set<std::string>>& keys = std::nullopt);

// The speech evidence of a sidecar and its tags, Booleans only: `transcript` (a non-blank
// transcript; only when the sidecar has one), `speechTag`, `vetoed` (only when recorded),
// `model` (only when `blocked` or `category` is recorded), and `any`.
json::Value speechDetected(const json::Value& sidecar, const std::vector<std::string>& tags);

// The labels of a sibling clip's primary: its sidecar (a JSON object, shared so that this header
// needs only the JSON declarations) and its tag names.
struct PrimaryLabels {
    std::shared_ptr<const json::Value> sidecar;
    std::vector<std::string> tags;
};

// The object to embed: the filtered sidecar, its approved `verdictTags`, `speechDetected`,
// `embedVersion` 1, and for a sibling the primary's labels under `primary`.
json::Value embeddedObject(const json::Value& sidecar, const std::vector<std::string>& tags,
                           const std::optional<PrimaryLabels>& primary = std::nullopt);

// A clip in a "Siblings" folder: the sidecar and tag names of the clip it is a sibling of (named
// by `siblingOf.clip` in the day folder, identifiers agreeing when both are recorded). The
// sidecar given, or else the clip's own read from disk. Sidecars read here are capped at 8 MiB.
// None for any clip that is not such a sibling or whose primary cannot be read; never an error.
std::optional<PrimaryLabels> primaryLabels(const std::filesystem::path& clip, const json::Value* sidecar = nullptr);

// Compact JSON with keys sorted and "/" not escaped.
std::expected<std::string, json::WriteError> json(const json::Value& value);

// The managed comments of an object, after sanitising it against `schema()`: the JSON comment,
// the embed version, the device key, verdict tags, speech, sequence outcome, action result and
// sound areas, in that order (the optional ones only when present).
std::expected<std::vector<std::string>, json::WriteError> flatComments(const json::Value& object);

// Why `comments(replacing:with:)` composed nothing.
using CompositionError = std::variant<PrivacyError, json::WriteError>;

// The stored comments without the managed ones (a stored detector reduced to its public form),
// followed by the managed comments of `object`, all through the comment gate. An older clip's
// stored device name or key still yields the device key. Fails with `metadataRejected` when the
// JSON comment does not survive the gate, or with the JSON writer's error.
std::expected<std::vector<std::string>, CompositionError> comments(const std::vector<std::string>& stored,
                                                                   const json::Value& object);

// The comments a new clip is written with: `starting` merged with the composition of the clip's
// sidecar, tags and (for a sibling) primary. Never fails: when the composition fails, the starting
// comments other than the JSON one that pass the gate.
std::vector<std::string> captureComments(const std::vector<std::string>& starting, const std::filesystem::path& clip,
                                         const json::Value& sidecar, const std::vector<std::string>& tags);

// Whether two comment lists say the same: equal length, and pair by pair equal texts, or two
// allowed JSON comments whose values are strict JSON objects (no repeated key) that are equal.
bool commentsMatch(const std::vector<std::string>& first, const std::vector<std::string>& second);

}  // namespace burlix::ClipMetadataSync

// --- the rewrite of one clip's embedded comments ---------------------------------------------------
namespace burlix::ClipMetadataSync {

// What one clip's sync came to; `text` is the reason of a skip or the code of a failure.
struct Outcome {
    enum class Kind { rewritten, unchanged, skipped, failed };
    Kind kind = Kind::unchanged;
    std::string text;

    static Outcome rewritten() { return {Kind::rewritten, {}}; }
    static Outcome unchanged() { return {Kind::unchanged, {}}; }
    static Outcome skipped(std::string reason) { return {Kind::skipped, std::move(reason)}; }
    static Outcome failed(std::string code) { return {Kind::failed, std::move(code)}; }
    friend bool operator==(const Outcome&, const Outcome&) = default;
};

// An outcome with the rewrite record of a completed swap (present after `rewritten` and after
// `failed` "xattrs" or "rewrite-record-write-failed"; a JSON object).
struct Synced {
    Outcome outcome;
    std::shared_ptr<const json::Value> record;
};

// Receives each safety-stop reason while a rewrite runs; the caller applies them afterwards.
using StopReport = std::function<void(const std::string& reason)>;

// The largest clip a rewrite reads: no bigger than recovery may ever keep of it.
inline constexpr std::int64_t maximumClipBytes = ClipMetadataRecovery::maximumBytes;
// The padding asked of the comment writer.
inline constexpr std::int64_t rewritePadding = 4096;
// Keys of the sidecar's record list, and how many records it keeps (the first and the newest).
inline constexpr const char* rewritesKey = "metadataRewrites";
inline constexpr std::size_t maximumRewriteRecords = 10;

// Replaces the clip's embedded comments with freshly composed ones: a hidden copy beside it
// (created exclusively, never through a link) carrying the new bytes and the clip's mode,
// attributes, ACL and times, checked, flushed and swapped in atomically; the displaced file is
// kept as a recovery copy. The new bytes must parse and keep the audio frames and STREAMINFO
// byte for byte (else `invalidContainer`, nothing swapped); a clip larger than
// `maximumClipBytes` is refused (`readFailed`) unread. Clips whose comments already match write
// nothing. The caller holds the clip's tag lock.
std::expected<Synced, Error> rewrite(const std::filesystem::path& clip, const json::Value& sidecar,
                                     const std::optional<PrimaryLabels>& primary, std::string_view reason,
                                     const StopReport& stop);

// Gives the file at `path` the access and modification times of `status` (Linux keeps birth
// times out of reach, so the check of the copy compares modification times only). False when
// that fails.
bool setTimes(const std::filesystem::path& path, const struct stat& status);
// Removes a temporary file; never fails outward (a failure is logged).
void removeTemporary(const std::filesystem::path& path);

// The attributes after a swap: those of the clip now, the names that differ from the snapshot
// taken before the copy, and the names that differ between the clip and the displaced file.
struct Reconciled {
    Attributes current;
    std::vector<std::string> changed;
    std::vector<std::string> conflicts;
};
std::expected<Reconciled, SyncError> reconcile(const Attributes& snapshot, const std::filesystem::path& now,
                                               const std::filesystem::path& old);

// Records in the clip's tag history that its tags and the displaced file's differ; failures are
// reported through `stop`.
void recordConflict(const std::filesystem::path& clip, const std::filesystem::path& old, const StopReport& stop);

// The steps of a rewrite, for tests that act between them (`temporary` names the hidden copy).
enum class RewriteStep {
    temporaryCreated,  // the new bytes are in the hidden copy; its metadata comes next
    copied,            // the clip's metadata was copied onto it; the check comes next
    copyChecked,       // the copy carries the clip's metadata; the flush comes next
    flushed,           // the copy is on stable storage; the recovery anchor comes next
    anchored,          // the clip is reachable from its recovery location; the swap comes next
    swapped,           // the copy is at the clip path; the folder flush comes next
    folderFlushed,     // the swap is durable; the identity check comes next
};
// A test seam; never set by the program.
inline std::function<void(RewriteStep, const std::filesystem::path& temporary)> testHook;

// Whether a file name is that of a rewrite's hidden copy: "." + a UUID + ".burlix-metadata.flac".
bool isRewriteCopyName(std::string_view name);
// After a rewrite was cut short (a crash, a kill), removes the hidden copies it left in `folder`
// that hold nothing the folder and the recovery copies lack: a copy that is the same file as a
// recovery copy (the displaced clip after the swap), or an unswapped new copy with the audio of a
// clip beside it and either no attributes or exactly that clip's. Any other leftover is kept (it
// may be a file another process put at the clip path) and logged. The caller holds the folder's
// tag lock.
void removeLeftoverCopies(const std::filesystem::path& folder);

}  // namespace burlix::ClipMetadataSync

// --- scheduling -------------------------------------------------------------------------------------
namespace burlix {
class SerialQueue;
class Executor;
}

namespace burlix::ClipMetadataSync {

// One clip's sync under its tag lock, following the clip when it moves: the rewrite, its record
// stored in the sidecar, the sibling files scheduled, and every reported reason turned into a
// safety stop. Runs on the caller's thread.
Synced syncDetailed(const std::filesystem::path& clip, std::string_view reason);

// Queues the clip for the in-memory drain `delay` seconds from the first request of a batch;
// requests for one clip merge their reasons.
void enqueue(const std::filesystem::path& clip, std::string_view reason, double delay);
// Syncs every queued clip (in path order) while sync stays on; false when any failed or waits
// for recovery room. Only on `queue()`.
bool drain();
// Drains everything queued now, twice around the tag history's queue; false when work was
// left over or failed. `done` runs on the metadata queue.
void flushPersistence(std::function<void(bool)> done);
// Switches sync off with `reason` (and the clip's identifier) recorded, dropping queued clips.
void safetyStop(std::string_view reason, const std::optional<std::filesystem::path>& clip = std::nullopt);
// Drops the clips queued in memory and not yet taken by a drain (sync was switched off).
void emptyQueue();
// The number of clips queued in memory and not yet taken by a drain.
std::size_t queuedCount();

// The queue of the drains, "<bundle id>.clip-metadata-sync".
SerialQueue& queue();
// Installs the scheduler, the sidecar store's request after a sidecar write and the clip
// journal's rewrite; once at launch.
void install();

// The clip journal's durable "metadata-rewrite" request for a clip (true when the journal took
// it); unset: refused, so requests are queued in memory. Set once at launch.
inline std::function<bool(const std::filesystem::path& clip)> requestInJournal;
// Tests run the queue on an executor of their own; set before the queue's first use.
inline std::shared_ptr<Executor> queueTarget;

}  // namespace burlix::ClipMetadataSync

// --- backfill and attribute snapshots ---------------------------------------------------------------
namespace burlix::ClipMetadataSync {

// Why a snapshot could not be written, verified or read: its own verdicts, a clip's attributes
// that cannot be read, a clip's tag lock, the file system's error, the JSON reader's or writer's.
using SnapshotFailure = std::variant<SnapshotError, SyncError, ClipFileError, PosixError, json::ParseError, json::WriteError>;

// Where snapshots go: "Burlix/Backfill" in the Application Support folder.
std::filesystem::path snapshotFolder();
// The snapshot file name prefix; a new upper-case UUID and ".json" follow it.
inline constexpr const char* snapshotPrefix = "flac-metadata-xattrs-";
// The largest snapshot file read; a restore may be handed any path, so nothing larger is read.
inline constexpr std::int64_t maximumSnapshotBytes = std::int64_t{256} * 1024 * 1024;

// Progress of a backfill: (index of the current clip, number of clips).
using BackfillProgress = std::function<void(std::int64_t index, std::int64_t count)>;

// Re-embeds the metadata of every live ".flac" clip below `clips` (hidden ones skipped, path
// order) through `syncDetailed` with reason "backfill", after a verified snapshot of all their
// attributes in `snapshotFolder`. Returns at once with zeros while sync is off; ends when
// `shouldStop` answers true or sync goes off; stops sync ("backfill-snapshot-unverified",
// "backfill-xattr-read-failed", "backfill-xattr-change-retained") at the first sign of trouble.
// Progress is reported for every hundredth clip and once per capacity retry. Runs on the
// caller's thread, for a long time.
BackfillResult backfill(const std::filesystem::path& clips, const std::filesystem::path& snapshotFolder,
                        const BackfillProgress& progress, const std::function<bool()>& shouldStop);

// Writes a snapshot of the attributes of `files` (inside `clips`; the folder must lie outside
// it) to a new file in `folder` (0700, created when missing), atomically and with mode 0600.
std::expected<std::filesystem::path, SnapshotFailure> writeSnapshot(const std::vector<std::filesystem::path>& files,
                                                                    const std::filesystem::path& clips,
                                                                    const std::filesystem::path& folder);
// The snapshot's entries when it holds exactly `files` with the attributes they have now
// (resolved path to attributes); else `count`, `differs` (the clipID), `unreadable` or a reading
// error.
std::expected<std::map<std::filesystem::path, Attributes>, SnapshotFailure> verifySnapshot(
    const std::filesystem::path& snapshot, const std::vector<std::filesystem::path>& files,
    const std::filesystem::path& clips);
// The entries of a snapshot file (at most `maximumSnapshotBytes`), resolved absolute clip path
// to attributes. A malformed element anywhere (a bad path, a repeated path, an empty name or one
// with a NUL, a value that is not Base64) makes the whole file `unreadable`.
std::expected<std::map<std::filesystem::path, Attributes>, SnapshotFailure> snapshotEntries(
    const std::filesystem::path& snapshot, const std::filesystem::path& clips);
// A snapshot entry's relative path resolved inside `clips`: not empty, not absolute, no ".."
// component, and after resolving links still below the resolved root (compared component by
// component). Else `unreadable`.
std::expected<std::filesystem::path, SnapshotError> snapshotPath(std::string_view relative,
                                                                 const std::filesystem::path& clips);

// Compares the clips of a snapshot with it (only the attributes in `names`, all when none) and,
// with `apply`, puts back attributes that are missing; an attribute that exists with another
// value is never overwritten. Without `apply` a dry run: nothing is written. Once `stop` is
// requested no further clip is looked at; the result counts the clips looked at so far.
std::expected<RestoreResult, SnapshotFailure> restoreXattrs(const std::filesystem::path& snapshot,
                                                            const std::filesystem::path& clips,
                                                            const std::optional<std::set<std::string>>& names,
                                                            bool apply, std::stop_token stop = {});
// Creates each of `attributes` on `file` unless the file's attributes moved on from `observed`
// or one of them exists already; true when all are then present with their values. Only
// reading the file's attributes fails outward.
std::expected<bool, SyncError> restoreMissing(const Attributes& attributes, const std::filesystem::path& file,
                                              const Attributes& observed);

// Creates one attribute, never replacing an existing one (XATTR_CREATE, a final link followed);
// 0 on success, else the errno. Unset: the real call; tests replace it.
inline std::function<int(const std::filesystem::path& path, const std::string& name, std::string_view bytes)>
    createAttribute;

// The clock and the sleep of the backfill's wait for recovery room (seconds on the monotonic
// clock; sleep for so many seconds). Unset: the system's. Tests replace both.
inline std::function<double()> backfillUptime;
inline std::function<void(double seconds)> backfillSleep;

}  // namespace burlix::ClipMetadataSync
