#pragma once
// The members of DuplicateDoubles that only its own files (the scan, detection, manifest and run)
// and their tests see. Everything here is synchronous, runs on the caller's thread and keeps no
// state between calls beyond two constant tables built once (the audio extensions and the
// verdict tag names). Paths are compared as whole texts, byte by byte, everywhere: the census,
// the evidence, the family and the manifest all use that one order.
#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Burlix/clips/DuplicateDoubles.h"

namespace burlix::DuplicateDoubles {

template <typename T>
using Result = std::expected<T, Error>;

// Files larger than this in a day folder, and manifests larger than this, are never read.
inline constexpr std::int64_t maximumFileBytes = 64 * 1024 * 1024;
// A larger sidecar counts as unreadable.
inline constexpr std::int64_t maximumSidecarBytes = 8 * 1024 * 1024;

// A path as compared everywhere here: lexically normal, without a trailing "/".
inline std::string standardized(const std::filesystem::path& url) {
    std::string text = url.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// ---------------------------------------------------------------------------------------------
// Day scan

// An entry as lstat saw it (links not followed). A folder's size and times are 0, so its stamp
// changes only when it is replaced or its mode changes.
struct Stamp {
    std::int64_t device = 0;  // the whole dev_t
    std::uint64_t inode = 0;
    std::uint16_t mode = 0;
    std::int64_t size = 0;
    std::int64_t modified = 0;  // nanoseconds since 1970
    std::int64_t changed = 0;   // nanoseconds since 1970

    bool isDirectory() const { return S_ISDIR(mode); }
    bool isRegular() const { return S_ISREG(mode); }
    // "device:inode:mode:size:modified:changed", plain decimal.
    std::string token() const;
    static Stamp of(const struct stat& status);
    friend bool operator==(const Stamp&, const Stamp&) = default;
};

// A folder tree as walked by `census`: every recorded entry's stamp, and each folder's recorded
// children by name in path order. Keys are path texts.
struct Census {
    std::map<std::string, Stamp> entries;
    std::map<std::string, std::vector<std::string>> directories;
    friend bool operator==(const Census&, const Census&) = default;
};

// One audio file of a day folder.
struct Evidence {
    std::filesystem::path url;
    std::optional<json::Value> json;  // the sidecar object, when it could be read
    std::string captureID;            // canonical UUID text
    std::set<std::string> membershipIDs;
    Identity identity;
    std::string token;  // path + file hash + sidecar part + capture ID
    friend bool operator==(const Evidence&, const Evidence&) = default;
};

struct Clip;

struct DayScan {
    std::vector<Evidence> evidence;  // path order
    std::string inventory;           // lower-case hex SHA-256 over the whole folder
    std::filesystem::path day;
    Census census;

    // The candidate clips, in evidence order.
    std::vector<Clip> clips() const;
};

// Absent when nothing exists at the path; `unsafe` for any other lstat failure.
Result<std::optional<Stamp>> stamp(const std::filesystem::path& url);
// The contents of a regular file that must be the one `expected` describes and must not change
// while it is read: `unsafe` when it is not a regular file, is larger than `limit` or cannot be
// opened without following a link; `changed` when it differs from `expected` or changes.
Result<std::string> checkedData(const std::filesystem::path& url, const Stamp& expected,
                                std::int64_t limit = maximumFileBytes);
// The walk of a folder tree: ".untrimmed" trees (and links into them) left out, ".metadata"
// folders checked but not recorded, ".tags.lock" and "duplicate-doubles.ndjson" checked but not
// recorded; any other link, socket or device is `unsafe`.
Result<Census> census(const std::filesystem::path& root);
// Whether the path names an audio file by its extension: one of the 22 known ones, or one whose
// heaviest "*.ext" glob in the shared MIME database is an "audio/" type.
bool isAudio(const std::filesystem::path& url);
// The change-checked inventory of one day folder.
Result<DayScan> scan(const std::filesystem::path& day);
// The capture metadata embedded in FLAC bytes ("BURLIX_METADATA_JSON=" comment), if any.
Result<std::optional<json::Value>> embeddedCaptureJSON(std::string_view bytes);
// The one detection ID a metadata object stands for (itself, its "siblingOf", its "primary").
Result<std::optional<std::string>> captureIdentity(const json::Value& object);
// Every detection ID a metadata object names.
Result<std::set<std::string>> capturedIDs(const json::Value* object);
// Lower-case hex SHA-256.
std::string hash(std::string_view bytes);
// The canonical (upper-case) text of a UUID string; absent for anything else.
std::optional<std::string> uuid(const json::Value* value);
// The sidecar beside a clip: its folder, ".metadata", its name without extension + ".json".
std::filesystem::path sidecarURL(const std::filesystem::path& clip);

// ---------------------------------------------------------------------------------------------
// Detection and family snapshot

struct Clip {
    std::filesystem::path url;
    json::Value json;
    double at = 0;
    double pre = 0;
    double post = 0;

    // The canonical "detectionID", else "h:" + SHA-256 of the path.
    std::string id() const;
    // "sequence" when an object, else an empty object.
    json::Value sequence() const;
    // The sequence's "calls" when an array of objects, else empty.
    std::vector<json::Value> calls() const;
    friend bool operator==(const Clip&, const Clip&) = default;
};

struct Group {
    Clip keeper;
    std::vector<Clip> retired;
    std::pair<double, double> times;
    std::pair<std::string, std::string> ids;
    friend bool operator==(const Group&, const Group&) = default;
};

enum class Relation { identical, alternateCrop };
std::string_view rawValue(Relation relation);
Relation relation(const Identity& retired, const Identity& kept);

struct Tag {
    std::string name;
    std::int64_t color = 0;
    json::Value toJSON() const;
    static std::expected<Tag, json::DecodeError> fromJSON(const json::Value& value);
    friend auto operator<=>(const Tag&, const Tag&) = default;
};

enum class ObservationRole { primary, micSibling, relatedCapture };
std::string_view rawValue(ObservationRole role);

struct Observation {
    ObservationRole role = ObservationRole::primary;
    std::string detectionID;
    std::string fileSha256;
    std::string audioFramesSha256;
    std::vector<Tag> verdictTags;
    json::Value toJSON() const;
    static std::expected<Observation, json::DecodeError> fromJSON(const json::Value& value);
    friend bool operator==(const Observation&, const Observation&) = default;
};

struct FamilySnapshot {
    std::vector<std::filesystem::path> urls;  // path order
    std::map<std::string, std::vector<Tag>> tags;
    std::vector<Observation> observations;
    std::string inventory;
    bool conflict() const;
    friend bool operator==(const FamilySnapshot&, const FamilySnapshot&) = default;
};

// The ten verdict tag names.
const std::set<std::string, std::less<>>& verdictNames();

std::optional<Clip> primaryClip(const Evidence& evidence);
struct Detection {
    std::vector<Group> groups;
    std::int64_t ambiguous = 0;
};
Detection detect(const std::vector<Clip>& clips);
bool contextMatches(const Clip& a, const Clip& b);
bool eligible(const Group& group);
Result<std::vector<Tag>> verdictTags(const std::filesystem::path& url);
Result<FamilySnapshot> snapshot(const Group& group, const DayScan& scan);

// ---------------------------------------------------------------------------------------------
// Manifest

inline constexpr const char* manifestName = "duplicate-doubles.ndjson";
inline constexpr const char* ruleVersion = "horse-double-v1";

// One manifest row.
struct Mapping {
    std::int64_t schemaVersion = 2;
    std::string day;
    std::string retiredRelativePath;
    Identity retiredIdentity;
    std::optional<std::string> retiredDetectionID;
    std::string keptRelativePath;
    Identity keptIdentity;
    std::optional<std::string> keptDetectionID;
    std::vector<std::string> sequenceDetectionIDs;
    std::vector<double> sequenceAtSeconds;
    std::string sequenceID;
    bool relocation = false;
    Relation relation = Relation::identical;
    bool excludeFromNewTraining = true;
    std::string sameEpisodeAs;
    std::vector<double> retiredRange;
    std::vector<double> keptRange;
    std::vector<Tag> retiredVerdictTags;
    std::vector<Tag> keptVerdictTags;
    bool conflict = false;
    std::vector<Observation> familyVerdicts;

    json::Value toJSON() const;  // "ruleVersion" is always "horse-double-v1"
    static std::expected<Mapping, json::DecodeError> fromJSON(const json::Value& value);
    friend bool operator==(const Mapping&, const Mapping&) = default;
};

Result<std::vector<Mapping>> mappings(const Group& group, const std::filesystem::path& day,
                                      const std::filesystem::path& clips, const FamilySnapshot& snapshot);
bool admitted(const Mapping& row, const std::filesystem::path& clips);
// `forReading`: a row read back from a manifest keeps being admitted when its day folder,
// "Routine" or "Horse Singles" was deleted since; a link or a non-folder still refuses it.
bool admittedPath(std::string_view path, std::string_view day, const std::filesystem::path& clips,
                  bool forReading = false);
// Every failure is `privateManifest`; a missing manifest has no rows.
Result<std::vector<Mapping>> readManifest(const std::filesystem::path& url, const std::filesystem::path& clips);
Result<void> mergeManifest(const std::vector<Mapping>& rows, const std::filesystem::path& url,
                           const std::filesystem::path& clips);
bool complete(const Group& group, const std::vector<Mapping>& rows, const std::vector<Mapping>& dayManifest,
              const std::vector<Mapping>& global);
// One manifest line without its line feed (for the fuzz target and tests).
Result<Mapping> readManifestLine(std::string_view line, const std::filesystem::path& clips);

// ---------------------------------------------------------------------------------------------
// Run

json::Value markedJSON(const json::Value& json, const std::string& keeper, const Mapping& row, bool conflict);
Result<bool> ownWritesOnly(const DayScan& before, const DayScan& after, const Group& group,
                           const std::vector<Mapping>& rows, bool conflict);

// A test seam: called by the group apply after the manifests are merged and before any sidecar
// is written (inside the sidecar store's `beforeWrites`). Never set by the program.
inline std::function<void()> afterManifestsMerged;

}  // namespace burlix::DuplicateDoubles
