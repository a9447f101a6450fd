#pragma once
// ClipMetadataWatcher: keeps clips changed outside Burlix in step. It watches the whole clips
// folder and hands every changed clip (a retagged FLAC file, an edited sidecar) to the metadata
// sync with reason "watch", optionally asking for its tags to be observed too. The last event id
// handled is stored in the user defaults once the journal has made the batch's requests durable,
// so that after a restart the watch replays what happened while Burlix was not running.
//
// Each store rewrites the whole defaults file and checkpoints the journal, so a run of batches
// (clips saved one after another) stores at most once per `cursorIntervalSeconds`: the first
// batch at once, the newest id handled since at the end of the interval and when the watcher is
// flushed (a quit). A crash in between only means the clips of the last interval are looked at
// again after the restart.
//
// One shared instance, switched by `apply` from the settings. `lock_` guards the start state
// (generation, pending start, active watch, wanted, tag observation, unavailable); the factory,
// timeout and cursor writer never change. Starting, stopping and the start timeout run on a
// background queue of the watcher's own; event batches arrive on the watch's thread. A start that
// takes longer than the timeout makes the watcher unavailable and its late watch is discarded.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Dispatch.h"
#include "Platform/Json.h"
#include "Platform/Uuid.h"

namespace burlix {

class UserDefaults;

class ClipMetadataWatcher {
public:
    // A running stream; `stop` stops and releases it (never on the main thread).
    struct Watch {
        std::function<void()> stop;
    };
    using EventFunction = std::function<void(const std::vector<std::string>& paths, const std::vector<std::uint32_t>& flags,
                                             const std::vector<std::uint64_t>& ids)>;
    using Factory = std::function<std::shared_ptr<Watch>(const std::filesystem::path& root, bool persistEventID,
                                                         double latency, EventFunction event)>;
    using CursorWriter = std::function<bool(std::uint64_t eventID)>;

    // The user default holding the last event id handled.
    static constexpr const char* eventIDKey = "flacMetadataSyncEventID";
    // The flag of the replay's end marker; skipped, but its id counts.
    static constexpr std::uint32_t historyDoneFlag = 0x10;
    // Seconds of uptime between two stores of the event id.
    static constexpr double cursorIntervalSeconds = 30;

    // Timeout 1 s, the journal-checkpointing cursor writer and `makeWatch`; never destroyed.
    static ClipMetadataWatcher& shared();

    // `cursorInterval`: the seconds between two stores of the event id (tests pass others).
    ClipMetadataWatcher(double timeoutSeconds, CursorWriter cursorWriter, Factory factory,
                        double cursorInterval = cursorIntervalSeconds);
    ~ClipMetadataWatcher();
    ClipMetadataWatcher(const ClipMetadataWatcher&) = delete;
    ClipMetadataWatcher& operator=(const ClipMetadataWatcher&) = delete;

    // Brings the watcher in line with "flacMetadataSync" and "observeExternalClipTags": with
    // sync off the sync's queue is emptied, and with both off the watch stops; otherwise the
    // clips folder is watched (event ids kept, 2 s latency). Any thread.
    void apply();
    // Wants the watch running at `root`; a running one only takes the new tag observation (none:
    // the setting's). Any thread.
    void start(const std::filesystem::path& root, bool persistEventID, double latency,
               std::optional<bool> observeTags = std::nullopt);
    // Stops wanting the watch; the stream is stopped in the background and its later events are
    // ignored. Any thread.
    void stop();
    // {"running": Boolean, "unavailable": 0 or 1, "error": "" or "clip watcher unavailable"}.
    json::Value status() const;
    // Calls `done` on `target` once no event batch is being handled (after `stop`, the batches
    // already under way) and the newest event id handled has been handed to the cursor writer.
    void flushPersistence(std::shared_ptr<Executor> target, DispatchWork done);

    // "observeExternalClipTags": on unless set to false.
    static bool observesExternalTags(UserDefaults& defaults);
    // The clip an event path stands for: the FLAC file itself, or the clip of a sidecar; none for
    // protected or hidden places and other files.
    static std::optional<std::filesystem::path> clip(const std::string& eventPath);
    // The default factory: waits for the clip-folder migration when `root` is the clips folder,
    // creates the folder and watches it from the stored event id (or from now). Not on the main
    // thread.
    static std::shared_ptr<Watch> makeWatch(const std::filesystem::path& root, bool persistEventID, double latency,
                                            EventFunction event);
    // The clips folder.
    static std::filesystem::path clipsRoot();
    // The default cursor writer's work: stores `eventID` under `eventIDKey` only once
    // `checkpoint` (the journal's) reports every intent durable (0); otherwise stores nothing, so
    // that the batch's events replay after the next start. True when stored.
    static bool storeEventID(std::uint64_t eventID, const std::function<std::int64_t()>& checkpoint);

    // One event batch: every clip it names goes to the sync, then the batch's largest id is
    // stored (when kept; at once or at the end of the cursor interval). Exposed for the watch's
    // event function.
    void handle(const std::vector<std::string>& paths, const std::vector<std::uint32_t>& flags,
                const std::vector<std::uint64_t>& ids, bool persistEventID, bool observeTags);

private:
    void checkTimeout(const Uuid& token);
    void create(const Uuid& token, const std::filesystem::path& root, bool persistEventID, double latency);
    // Notes `eventID` as handled: stores it at once when the interval since the last store has
    // passed, else schedules the store for the interval's end. Any thread.
    void noteHandled(std::uint64_t eventID);
    // Hands the newest id not yet stored to the cursor writer; one that is refused waits for the
    // next store. Takes `cursorWriteLock_`, then `cursorLock_`. Any thread.
    void storePendingCursor();

    const double timeoutSeconds_;
    const CursorWriter cursorWriter_;
    const Factory factory_;
    const double cursorInterval_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

    // Held while the cursor writer runs, so that an older id is never stored after a newer one.
    std::mutex cursorWriteLock_;
    std::mutex cursorLock_;
    std::optional<std::uint64_t> pendingEventID_;  // guarded by cursorLock_: handled, not yet stored
    std::optional<double> lastCursorStore_;        // guarded by cursorLock_: uptime of the last store
    bool cursorStoreScheduled_ = false;            // guarded by cursorLock_

    mutable std::mutex lock_;
    Uuid generation_;                     // guarded by lock_
    std::optional<Uuid> pending_;         // guarded by lock_
    std::shared_ptr<Watch> active_;       // guarded by lock_
    bool wanted_ = false;                 // guarded by lock_
    bool tagObservation_ = false;         // guarded by lock_
    bool unavailable_ = false;            // guarded by lock_
    std::shared_ptr<DispatchGroup> callbacks_ = std::make_shared<DispatchGroup>();
    // Last, so that their threads end before anything they use goes: timeouts and stops on one,
    // stream creation (which may wait for the clip-folder migration) on the other.
    std::unique_ptr<SerialQueue> control_;
    std::unique_ptr<SerialQueue> creation_;
};

}  // namespace burlix
