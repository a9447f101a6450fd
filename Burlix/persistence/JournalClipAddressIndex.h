#pragma once
// JournalClipAddressIndex: a small in-memory index of day folders under a clips root, so that a
// burst of lookups (the replay of many journal intents after launch, a list of verdicts being
// resolved) lists and reads each day folder once instead of once per lookup. It answers three
// questions: which clip (of the reference's capture) has this path identifier now or had it
// before it moved; which clips
// carry this detection identifier; which clips of this sound were detected at this moment.
//
// The index is a cache only: it never writes a file, and everything in it is rebuilt from the
// clips and their sidecars. A built day is used for `lifetime` seconds; writers tell the index
// about changes and moves so that cached days are patched at once; every answer is checked
// against the file system before it is given. Hard limits bound the work of one build and the
// memory of the cache: a day that hits one is over capacity and answers `indexCapacity` (or no
// candidates) until a later rebuild succeeds.
//
// Threads: any. One lock (not re-entrant) serialises every public operation, file-system work
// included, so a lookup may wait for another's build. The index never calls code that could call
// it back: it reads sidecars directly, without the sidecar store.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Burlix/persistence/JournalClipReference.h"
#include "Platform/Uuid.h"

namespace burlix {

class JournalClipAddressIndex {
public:
    // Seconds on the index's clock (monotonic uptime; a fake in tests).
    using Uptime = std::function<double()>;

    // Limits of one build and of one sidecar.
    static constexpr std::size_t maximumEntries = 100'000;       // directory entries listed per build
    static constexpr std::size_t maximumAssociations = 100'000;  // metadata units per day
    static constexpr std::size_t maximumRemembered = 256;        // "journalPathIDs" entries or calls per sidecar
    static constexpr std::size_t maximumBuildTimes = 256;        // day folders whose build time is kept
    static constexpr std::int64_t maximumSidecarBytes = 8 * 1024 * 1024;

    // The process's index: 5 s lifetime, 4 days, 20,000 clips per day, the system uptime clock
    // (or the override below).
    static JournalClipAddressIndex& shared();
    // Replaces the shared index's clock; none restores the system uptime clock. For benchmarks
    // that replay an hour of detections in seconds; the application never sets it.
    static void setSharedUptimeOverride(Uptime uptime);

    // The bounds of one build that a test may make small: directory entries listed, and metadata
    // units of one day.
    struct Limits {
        std::size_t entries = maximumEntries;
        std::size_t associations = maximumAssociations;
    };

    // `uptime` defaults to the system uptime clock.
    JournalClipAddressIndex(double lifetime, int maximumDays, int maximumClips, Uptime uptime = {});
    JournalClipAddressIndex(double lifetime, int maximumDays, int maximumClips, Uptime uptime, Limits limits);
    ~JournalClipAddressIndex();
    JournalClipAddressIndex(const JournalClipAddressIndex&) = delete;
    JournalClipAddressIndex& operator=(const JournalClipAddressIndex&) = delete;

    // Where the clip of `reference` is now under `root`, or why it cannot be found: missingDay,
    // indexCapacity, referenceUnresolved or ambiguousReference. The reference must be of valid
    // form (JournalClipReference::resolution checks that first). A reference that names its
    // capture is never resolved to a clip whose sidecar names another capture.
    JournalClipReference::Resolution resolve(const JournalClipReference& reference,
                                             const std::filesystem::path& root);

    // The clips of `day` that carry `detectionID` (their own or a captured sequence call's);
    // sibling-microphone clips never. No particular order; empty for a malformed day or a day
    // over capacity.
    std::vector<std::filesystem::path> detectionCandidates(const std::filesystem::path& root,
                                                           std::string_view day, const Uuid& detectionID);

    // The clips of `day` whose `sound` ("pop" for sidecars without one) was detected within
    // ±6 ms of `when`. No particular order; empty for a malformed day or a day over capacity.
    std::vector<std::filesystem::path> timeCandidates(const std::filesystem::path& root, std::string_view day,
                                                      std::string_view sound,
                                                      std::chrono::system_clock::time_point when);

    // The clips this process saved, changed or moved lately (see `recent_`) whose sidecar, read
    // now, carries `detectionID` (their own or a captured sequence call's), checked as
    // `detectionCandidates` checks its answers; sibling-microphone clips never. Never lists a
    // day: for a detection this process made, whose clip this process saves.
    std::vector<std::filesystem::path> recentDetectionCandidates(const std::filesystem::path& root,
                                                                 const Uuid& detectionID);

    // A mark in the history of the recent clips: how many times a clip was told of so far. Read
    // without the lock, so that taking it never waits for a build.
    std::uint64_t recentMark() const;
    // Whether every clip told of after `mark` is still among the recent clips, or left them only
    // because it was gone or moved: none was pushed out by newer ones (a bulk change of more than
    // `maximumRecent` sidecars pushes out what was told of before it). Then a clip saved after
    // the mark that carries a detection is among `recentDetectionCandidates`, if this process
    // told the index of it. Ask after taking the candidates, so that a clip pushed out in
    // between is not missed.
    bool recentKeptSince(std::uint64_t mark) const;

    // A clip or its sidecar was written, changed or replaced: patches its cached day (a clip
    // that is gone is removed, a new one added). Days not cached, or over capacity, are left.
    // The clip is also remembered among the recent clips (see `recent_`).
    void changed(const std::filesystem::path& url, const std::filesystem::path& root);

    // A clip (with its sidecar) moved: patches every cached day that held `from`.
    void moved(const std::filesystem::path& from, const std::filesystem::path& to,
               const std::filesystem::path& root);

    // Number of day builds since the index was made (never reset).
    int builds() const;
    // Number of built days held in memory now.
    std::size_t heldDays() const;

private:
    // A sound and a detection time in whole milliseconds since 1970 (rounded down).
    struct TimeKey {
        std::string sound;
        std::int64_t millisecond = 0;
        friend auto operator<=>(const TimeKey&, const TimeKey&) = default;
    };

    // The index of one day folder. Clip URLs are kept as path texts.
    struct Day {
        double builtAt = 0;      // index clock when the build finished
        double usedAt = 0;       // index clock of the last lookup that used it
        bool missing = false;    // the folder is absent, not a directory, or cannot be listed
        bool capacity = false;   // a limit was hit: the maps are incomplete and are not used
        std::unordered_map<std::string, std::string> direct;     // present path identifier -> clip
        std::unordered_map<std::string, std::string> spellings;  // lowercased address path -> clip
        std::unordered_map<std::string, std::set<std::string>> aliases;  // remembered identifier -> clips
        std::map<Uuid, std::set<std::string>> detections;                // detection identifier -> clips
        std::map<TimeKey, std::set<std::string>> times;                  // sound and millisecond -> clips
        std::size_t associations = 0;  // running cost of the metadata added; only grows
    };

    // What the index reads from one sidecar (defined with the reader).
    struct Fields;

    // The day `dayName` under `root`: the cached one while fresh, else a new build, else (when
    // no build is allowed yet) an over-capacity stand-in. Needs lock_.
    const Day& day(const std::filesystem::path& root, std::string_view dayName);
    // Forgets the days built `lifetime_` or longer before `now`. Needs lock_.
    void dropExpiredDays(double now);
    Day build(const std::filesystem::path& root, const std::string& dayName, const std::string& dayFolder,
              double now) const;
    void addMetadata(const Fields& fields, const std::string& file, Day& day) const;
    // Reads the sidecar directly (bounded, no locks of the sidecar store); none on any failure,
    // and for a sidecar that does not resolve to a file inside `resolvedRoot`.
    static std::optional<Fields> fields(const std::string& sidecar, const std::optional<std::string>& resolvedRoot);

    mutable std::mutex lock_;
    const Uptime uptime_;
    const double lifetime_;
    const std::size_t maximumDays_;
    const std::size_t maximumClips_;
    const Limits limits_;
    // Guarded by lock_; at most maximumDays_, none older than lifetime_ after an operation. An
    // expired day is never read again (the next lookup of it builds it anew) and holds about a
    // kilobyte per clip, so it is dropped as soon as an operation sees it expired instead of
    // waiting to be pushed out by other days.
    std::unordered_map<std::string, Day> days_;
    std::unordered_map<std::string, double> builtAt_;  // guarded by lock_; at most maximumBuildTimes
    Day transient_;                                 // guarded by lock_; the answer when no build is allowed
    int builds_ = 0;                                // guarded by lock_
    // The newest clips this process wrote, changed or moved (`maximumRecent`, the first told of
    // leaving first): path identifier -> clip, in address form. A reference to one of them
    // resolves without its day: the file is checked as a build checks each clip, and then is
    // what the day's own entry for that identifier would be. A detection's states name the clip
    // saved a moment before, so a day of thousands of clips is not listed and its sidecars read
    // again for each new one when its build has expired. Guarded by lock_.
    struct Recent {
        std::string clip;
        std::vector<Uuid> detections;  // as its sidecar named them when last told of
        std::uint64_t told = 0;        // `recentTold_` when last told of
    };
    std::unordered_map<std::string, Recent> recent_;
    std::deque<std::string> recentOrder_;  // guarded by lock_; the keys of recent_, oldest first
    // Guarded by lock_: detection -> the keys of recent_ whose `detections` name it.
    std::map<Uuid, std::set<std::string>> recentByDetection_;
    // Forgets the recent clip of path identifier `identifier`, if any. Needs lock_.
    void forgetRecent(const std::string& identifier);
    static constexpr std::size_t maximumRecent = 1024;
    // Written under lock_, read without it (`recentMark`, `recentKeptSince`): how many times a
    // clip was told of, and the newest `told` of a clip pushed out of the recent clips by newer
    // ones (0 while none was).
    std::atomic<std::uint64_t> recentTold_{0};
    std::atomic<std::uint64_t> newestPushedOut_{0};
    // Remembers `clip` (address form) among the recent clips when a build would list it: a
    // FLAC file below the root, in no hidden folder. Needs lock_.
    void rememberRecent(const std::string& clip, const std::filesystem::path& root,
                        const std::optional<std::string>& resolvedRoot);
    // The detections a clip with `fields` is a candidate of (see `detectionCandidates`).
    static std::vector<Uuid> detectionsOf(const Fields& fields, const std::string& clip);
};

}  // namespace burlix
