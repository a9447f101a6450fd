#pragma once
// ClipMetadataSync: keeps the metadata embedded in a clip's FLAC file in step with its sidecar.
//
// A caseless namespace, grouped by concern:
// - scheduling: the path arithmetic from a sidecar back to its clip, and the entry point through
//   which components that changed a sidecar ask for the clip's embedded metadata to be rewritten;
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

// The clip of a sidecar: none unless the sidecar's extension is "json" and its folder is named
// ".metadata"; otherwise `<folder above .metadata>/<sidecar name without extension>.flac`.
// Pure path arithmetic.
std::optional<std::filesystem::path> clip(const std::filesystem::path& sidecar);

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
