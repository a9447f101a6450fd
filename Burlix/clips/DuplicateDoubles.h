#pragma once
// DuplicateDoubles: finds horse-call doubles stored twice in a day folder and retires the
// redundant copies. What the rest of the program sees of it: the content identity of a FLAC clip,
// which the duplicate manifest rows and the horse clip trim's record both carry.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>
#include <string>
#include <string_view>
#include <variant>

#include "BurlixCore/clips/FLACMetadata.h"
#include "Platform/Files.h"
#include "Platform/Json.h"

namespace burlix::DuplicateDoubles {

// What the inventory, detection, run and manifest fail with: `unsafe` (something is not of the
// expected kind or shape, or a read cannot be trusted), `changed` (the folder changed while it was
// read), `incomplete`, `privateName`, `privateManifest` (a private file of the run is not what it
// must be).
enum class Failure { unsafe, changed, incomplete, privateName, privateManifest };

// A JSON document, tag list or sidecar write that failed in its own component's terms, described
// for logs. The run counts it like any other failure of a day or group.
struct Unreadable {
    std::string message;
    friend bool operator==(const Unreadable&, const Unreadable&) = default;
};

// A failure of this namespace, or one that passed through from the FLAC reader, the file system
// or another component.
using Error = std::variant<Failure, FLACMetadata::MetadataError, PosixError, Unreadable>;

// The content identity of one FLAC clip. Equal clips that differ only in their Vorbis comments
// have different `fileSha256` and equal everything else.
struct Identity {
    std::string fileSha256;         // lower-case hex SHA-256 of the whole file
    std::string audioFramesSha256;  // of the bytes from the first audio frame to the end
    std::string streamInfoSha256;   // of the 34-byte STREAMINFO body
    std::string pcmMD5;             // STREAMINFO bytes 18 … 33, lower-case hex
    std::uint64_t sampleCount = 0;  // per channel
    std::uint64_t sampleRate = 0;   // Hz

    bool operator==(const Identity&) const = default;

    // {"fileSha256", "audioFramesSha256", "streamInfoSha256", "pcmMD5", "sampleCount",
    // "sampleRate"}: all six required when read; the counts are non-negative integers.
    json::Value toJSON() const;
    static std::expected<Identity, json::DecodeError> fromJSON(const json::Value& value);
};

// The identity of FLAC bytes. `unsafe` when STREAMINFO is not 34 bytes or gives a sample rate or
// count of 0; the FLAC reader's error when the bytes are not FLAC.
std::expected<Identity, Error> identity(std::string_view bytes);

// The result of one run. Written into the state folder as "<id>.json" (pretty, sorted keys) and
// returned; an apply needs the report of an error-free dry run as its approval.
struct Report {
    struct Entry {
        std::string keeperID;
        std::vector<std::string> retiredIDs;
        double detectedAtSeconds = 0;
        std::string fingerprint;  // 64 lower-case hex digits
        std::string outcome;      // "candidate", "tag-conflict" or "marked"
        friend bool operator==(const Entry&, const Entry&) = default;
    };

    std::string id;   // canonical upper-case UUID text
    double at = 0;    // seconds since 1970
    bool dryRun = true;
    std::int64_t groups = 0;
    std::int64_t clipsToRetire = 0;
    std::int64_t conflicts = 0;
    std::int64_t ambiguous = 0;
    std::int64_t applied = 0;
    std::int64_t skipped = 0;
    std::int64_t skippedPrivateName = 0;
    // "dry-run-required", "dedupe-unavailable", "flac-sync-enabled", "private-name-in-manifest"
    // or "report-write-failed"; absent when the run completed or was stopped.
    std::optional<std::string> error;
    std::vector<Entry> entries;

    // "G groups · N duplicates · C conflicts · A ambiguous".
    std::string summary() const;
    // The JSON form read back as an object; an empty object when it cannot be encoded.
    json::Value dictionary() const;
    json::Value toJSON() const;
    static std::expected<Report, json::DecodeError> fromJSON(const json::Value& value);
    friend bool operator==(const Report&, const Report&) = default;
};

// Walks the day folders ("dddd-dd-dd") of the clip store `clips`, finds horse-call doubles saved
// twice and, in a dry run, reports each group with a fingerprint; an apply (with the error-free
// dry-run report it confirms) marks the retired copies of the groups still exactly as reported.
// One run at a time across processes (".dedupe.lock" in `state`). `shouldStop` is asked once per
// day and once per group, possibly answered from another thread. Never throws: every failure
// ends up in the report. Blocking; on the maintenance runner's thread.
Report run(const std::filesystem::path& clips, const std::filesystem::path& state, bool dryRun,
           const std::optional<Report>& approvedReport, const std::function<bool()>& shouldStop);

}  // namespace burlix::DuplicateDoubles
