#pragma once
// HorseClipTrim: cuts extended lone-horse-call clips back to their capture extent (the seconds
// before the trigger plus the post-trigger seconds at capture), keeping a write-once untrimmed
// copy of the clip and its sidecar under the day's ".untrimmed/<run-id>/", and records the trim in
// the sidecar ("trimmed"). A clip is held, with a reason, whenever anything about it is not
// exactly as expected; nothing is ever guessed.
//
// The run lists and classifies every clip (reading only sidecars and the first 42 bytes of each
// FLAC), then, unless it is a dry run, trims each candidate under its folder's tag lock, taken
// without waiting, after classifying it again. The write side (HorseClipTrimAudio.cpp) backs the
// clip up first, builds and checks the trimmed file beside it, renames it over the clip only while
// the clip's bytes are still those backed up, updates the sidecar only while it still says what
// it said, and puts the untrimmed audio back when the sidecar refuses. A crash between the rename
// and the sidecar leaves a clip of exactly the target length, whose sidecar the next run finishes
// from the copy.
//
// Synchronous; runs on the caller's thread (never the main actor's). Keeps no state.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Burlix/clips/DuplicateDoubles.h"
#include "Platform/Files.h"
#include "Platform/Json.h"

namespace burlix::HorseClipTrim {

// Why a clip was held.
enum class Held { notLone, extent, marksPastEnd, audio, sibling, unreadable, changed, backup, write, locked };
std::string_view rawValue(Held held);  // "not-lone", "extent", "marks-past-end", ...
std::span<const Held> allHeld();

inline constexpr const char* syncOnError = "Turn off FLAC metadata sync first";
inline constexpr const char* backupFolderPattern = "<day>/.untrimmed/<run-id>/<original-relative-path>";
inline constexpr const char* untrimmedFolderName = ".untrimmed";
// The longest clip a trim considers, pre- and post-trigger together, in seconds.
inline constexpr double maximumSeconds = 8.0;
// The largest clip file read whole; an extended clip is a few hundred kilobytes.
inline constexpr std::int64_t maximumClipBytes = 64 * 1024 * 1024;

// One run. JSON: the twelve keys named as the fields, compact; "error" only when set.
struct Report {
    std::string id;
    bool dryRun = true;
    std::int64_t clips = 0;
    std::int64_t siblings = 0;
    std::int64_t alreadyTrimmed = 0;
    std::int64_t applied = 0;
    std::int64_t pending = 0;
    std::int64_t held = 0;
    std::map<std::string, std::int64_t> heldReasons;
    double seconds = 0;
    std::optional<std::string> error;
    std::string backupFolderPattern = HorseClipTrim::backupFolderPattern;

    void hold(Held reason);
    // "3 to trim · 1 already trimmed · 0 held", "Trimmed 2 · 0 already trimmed · 1 held: 1 audio",
    // or the error alone.
    std::string summary() const;
    // "0 held", or "3 held: 2 not lone · 1 marks past end" (by count descending, then name).
    std::string heldSummary() const;
    // The report's JSON as an object.
    json::Value dictionary() const;
    static std::expected<Report, json::DecodeError> fromJSON(const json::Value& value);
    bool operator==(const Report&) const = default;
};

// A clip that qualifies for trimming, as classified.
struct Candidate {
    std::filesystem::path clip;
    std::filesystem::path day;
    std::filesystem::path sidecar;
    std::shared_ptr<const json::Value> json;  // the sidecar object as classified
    double pre = 0;
    double originalPost = 0;
    double currentPost = 0;
    std::int64_t sampleRate = 0;
    std::int64_t sampleCount = 0;
    std::int64_t targetFrames = 0;
};

struct Outcome {
    enum class Kind { candidate, held, alreadyTrimmed, ignore };
    Kind kind = Kind::ignore;
    std::optional<Candidate> candidate;
    Held reason = Held::extent;  // for Kind::held
};

// What the write side fails with: its own failures, or a file error passed through.
enum class Failure { backup, write, changed };
struct Error {
    enum class Kind { failure, posix };
    Kind kind = Kind::failure;
    Failure failure = Failure::write;
    int code = 0;  // errno, for Kind::posix
    static Error of(Failure failure) { return {Kind::failure, failure, 0}; }
    static Error of(PosixError error) { return {Kind::posix, Failure::write, error.code}; }
};
// The reason an error holds a clip for: "backup", "locked" (EWOULDBLOCK, or EBUSY when another
// thread of this process holds the folder lock), else "write".
Held heldFor(const Error& error);

struct StreamInfo {
    std::int64_t rate = 0, channels = 0, bits = 0, frames = 0;
};

using ShouldStop = std::function<bool()>;
using Progress = std::function<void(std::int64_t done, std::int64_t total)>;

// Classifies (and unless `dryRun` trims) every clip under `clips`; with `writeReport` the report
// goes to "Burlix/TrimReports/<id>.json" (0600 in a 0700 folder). One log line. Never fails.
Report run(const std::filesystem::path& clips, bool dryRun, bool writeReport, const ShouldStop& shouldStop,
           const Progress& progress);
// The command line's run over a copied clip folder: prints one line, gives the exit status.
int runOnCopy(const std::filesystem::path& folder, bool apply);

// The FLAC clips under the root's day folders (ASCII "yyyy-MM-dd"), hidden files and folders
// skipped, with the day each lies under.
std::vector<std::pair<std::filesystem::path, std::filesystem::path>> clips(const std::filesystem::path& root);
Outcome classify(const std::filesystem::path& clip, const std::filesystem::path& day);
// Whether every sound-area mark of the sidecar (and of its "primary") lies inside [0, end] s.
bool marksFit(const json::Value& sidecar, double end);
// A JSON number that is not a Boolean and is finite; none otherwise.
std::optional<double> number(const json::Value* value);
// Trims one candidate under its folder's tag lock; none when trimmed, else the reason.
std::optional<Held> trim(const Candidate& candidate, const std::string& runID);

// --- the write side (HorseClipTrimAudio.cpp) ---------------------------------------------------

// The STREAMINFO of the file's first 42 bytes; none when it is no FLAC or starts otherwise.
std::optional<StreamInfo> streamInfo(const std::filesystem::path& file);
// The first `frames` samples of a mono clip; `changed` unless it holds exactly (`exact`) or more
// than `frames`, all finite.
std::expected<std::vector<float>, Error> prefixSamples(const std::filesystem::path& file, std::int64_t frames, bool exact);
std::expected<std::optional<Held>, Error> trimAudio(const Candidate& candidate, const std::string& runID);
std::expected<std::optional<Held>, Error> finishSidecar(const Candidate& candidate);
// Whether a folder under ".untrimmed" may be a run folder.
bool isRunFolderName(std::string_view name);
// The trim record for the sidecar's "trimmed".
json::Value trimmedRecord(const Candidate& candidate, const DuplicateDoubles::Identity& identity, const std::string& runID,
                          const std::optional<std::string>& relativePath);

// A test seam: called after the backup is made, after the rename and after the sidecar write,
// so that a test can stop the process there. Never set by the program.
enum class Step { backedUp, renamed, sidecarWritten };
inline std::function<void(Step)> testHook;

}  // namespace burlix::HorseClipTrim
