#pragma once
// HorseSingleExtensionStaging: makes a lone horse call's extension request durable before
// anything is done with it. A request (which clip, how far to extend it, the audio to use, the
// earliest time to act) is written into a private folder, then journaled as a "clip-extension"
// intent whose handler is the extension's `apply`. Between `submit` and the journal's admission
// the request lives in memory and in the folder; a crash in between is repaired at the next launch
// from the folder. The staging also keeps each request's working record (`Entry`), which the
// extension updates while it rewrites the clip, and counts what has not reached the journal, so
// that quitting is refused while work would be lost.
//
// Files per request, named by the request identifier's canonical text: "<ID>.pcm" (headerless
// little-endian 32-bit float samples, mono, 44.1 kHz, beginning 0.35 s before the call; written
// first, may be empty) and "<ID>.json" (the entry). Files that recovery cannot trust are moved to
// "rejected" inside the folder, counted and logged once, so they never wait for ever.
//
// Threads: `queue` (its own thread) runs recovery, every retry, the submission blocks and the
// checkpoint; `lock` guards the sets below and is never held while waiting on another queue. The
// handler runs on the journal's apply queue for the kind. Not copyable.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Burlix/persistence/PersistenceJournal.h"
#include "Platform/Clock.h"
#include "Platform/Dispatch.h"
#include "Platform/Json.h"
#include "Platform/Uuid.h"

namespace burlix {

class HorseSingleExtensionStaging {
public:
    static constexpr std::string_view journalKind = "clip-extension";
    static constexpr std::int64_t sampleRate = 44'100;
    // The longest post-trigger length a request may ask for, in seconds.
    static constexpr double maximumPostTrigger = 8;
    // The audio of a request begins this long before the call, in seconds.
    static constexpr double preRoll = 0.35;
    // The largest sample file that can serve: 0.35 s before the call and 8 s after it.
    static constexpr std::int64_t maximumSampleBytes =
        static_cast<std::int64_t>((preRoll + maximumPostTrigger) * sampleRate + 1) * 4;
    // An entry file is a few hundred bytes; anything much larger is not one of ours.
    static constexpr std::int64_t maximumEntryBytes = 64 * 1024;

    using Error = PersistenceJournal::Error;

    // One request, stored as JSON {"spool", "sound", "detectedAt", "postTrigger"[, "notBefore"]};
    // UUIDs as canonical text, dates as seconds since 2001-01-01 UTC.
    struct Request {
        Uuid spool{{}};
        std::string sound;
        Clock::Date detectedAt{};
        double postTrigger = 0;  // 0: the clip is not extended; only the follow-ups run
        std::optional<Clock::Date> notBefore;

        json::Value toJSON() const;
        static std::expected<Request, json::DecodeError> fromJSON(const json::Value& value);
        // A sound the clip library admits and a finite post-trigger from 0 (−0 too) to 8 s.
        bool inRange() const;
        bool operator==(const Request&) const = default;
    };

    // The working record of one request: {"request"[, "originalPostTrigger", "appliedPostTrigger",
    // "anchor", "rollbackPending"]}.
    struct Entry {
        Request request;
        std::optional<double> originalPostTrigger;  // the clip's post-trigger length before
        std::optional<double> appliedPostTrigger;   // the rewritten clip's
        std::optional<Uuid> anchor;                 // names the retained copy of the old audio
        std::optional<bool> rollbackPending;        // a half-done extension must be undone first

        json::Value toJSON() const;
        static std::expected<Entry, json::DecodeError> fromJSON(const json::Value& value);
        bool operator==(const Entry&) const = default;
    };

    // What the journal's handler does with a decoded, in-range request: the lone-call extension's
    // `apply` in the program; tests put their own here.
    using Apply = std::function<bool(const Request& request, HorseSingleExtensionStaging& store)>;

    // `directory` is the staging folder, `clips` the clip root (read only by the extension).
    HorseSingleExtensionStaging(std::filesystem::path directory, PersistenceJournal& journal, std::filesystem::path clips,
                                const Clock& clock = Clock::system(), Apply apply = {});
    ~HorseSingleExtensionStaging();
    HorseSingleExtensionStaging(const HorseSingleExtensionStaging&) = delete;
    HorseSingleExtensionStaging& operator=(const HorseSingleExtensionStaging&) = delete;

    // "Burlix/ExtensionStaging" under Application Support, the shared journal, the clip root.
    static HorseSingleExtensionStaging& shared();

    const std::filesystem::path& directory() const { return directory_; }
    const std::filesystem::path& clips() const { return clips_; }
    PersistenceJournal& journal() const { return journal_; }
    const Clock& clock() const { return clock_; }

    // Registers the "clip-extension" handler, then, on `queue`, reloads the staged requests and
    // journals them again. Not on the journal's queue.
    void registerJournalHandlers();
    // The handler: a payload that does not decode, whose spool is not the intent's or whose
    // request is out of range is set aside for good (one line); else the apply function's answer.
    bool handle(const Uuid& id, std::string_view payload);

    // Stages a request; `id`, or none when it is refused (a sound not admitted, a post-trigger
    // out of range, a sample that is not finite), which changes nothing. Any thread.
    std::optional<Uuid> submit(const std::string& sound, Clock::Date detectedAt, std::vector<float> samples,
                               double postTrigger, const Uuid& id, std::optional<Clock::Date> notBefore);

    // The entry of `id`, none when it has no entry file. Errors: the folder's preparation, the
    // read, a file that does not decode (`corrupt`).
    std::expected<std::optional<Entry>, Error> entryIfPresent(const Uuid& id);
    // Replaces the entry file of the entry's request durably.
    std::expected<void, Error> save(const Entry& entry);
    // The staged samples. `corrupt` for an empty file, a length that is not a multiple of 4 or a
    // file larger than `maximumSampleBytes`.
    std::expected<std::vector<float>, Error> samples(const Uuid& id);
    // Removes the request's files and its pending mark. An identifier without files succeeds.
    std::expected<void, Error> finish(const Uuid& id);

    // A lone call whose audio is being fetched counts as unjournaled work meanwhile. Any thread.
    void beginHistory(const Uuid& id);
    void endHistory(const Uuid& id);

    // Repairs and retries on `queue`, then gives the count of requests not yet journaled (at
    // least 1 while the folder is unusable). `done` runs on `queue`.
    void checkpoint(std::function<void(std::int64_t)> done);
    // The same, blocking. Not on `queue`.
    std::int64_t checkpointSynchronously();

    // {"unjournaled", "pending", "unavailableRoots", "oldestAgeSeconds", "rejected"}. Any thread.
    json::Value status() const;

    // The entry and sample file of a request.
    std::filesystem::path entryURL(const Uuid& id) const;
    std::filesystem::path samplesURL(const Uuid& id) const;

private:
    struct Job {
        Request request;
        std::optional<std::string> bytes;  // none for a request reloaded from the folder
    };

    std::expected<void, Error> prepare();
    std::expected<void, Error> recoverStaged();
    void retry();
    void setAside(const std::filesystem::path& file);

    const std::filesystem::path directory_;
    PersistenceJournal& journal_;
    const std::filesystem::path clips_;
    const Clock& clock_;
    const Apply apply_;
    SerialQueue queue_;

    std::map<Uuid, Job> jobs_;  // on `queue_` only

    mutable std::mutex lock_;
    std::set<Uuid> unadmitted_;              // guarded by lock_
    std::set<Uuid> histories_;               // guarded by lock_
    std::map<Uuid, Clock::Date> pending_;    // guarded by lock_
    bool rootUnavailable_ = false;           // guarded by lock_
    std::int64_t rejected_ = 0;              // guarded by lock_
};

}  // namespace burlix
