#pragma once
// DetectionHistory::CaptureTicket: follows one detection from its recognition to its saved clip.
//
// A detection's facts arrive in pieces and from different threads: the controller decides its
// record, whether a verdict card is offered and what its action did, while the clip pipeline
// saves (or drops) its clip somewhat later. The ticket gathers the pieces under its own lock,
// gives every record of the detection its identifier, and after every change journals what is
// known so far, so that a crash at any point leaves the newest state in the journal:
// - the detection record (kind "detection-history", through DetectionHistory);
// - the card state ("card-state") and, once an action has begun, the action state
//   ("action-state"); their handlers keep the newest state per detection in a state file
//   ("Burlix/Journal State/Cards|Actions/<ID>.json") and copy it into the clip's sidecar, and an
//   approved action tag onto the clip, once the clip exists.
// When both the record and the end of the capture are known the ticket finalises the detection
// once: the record, now with the clip's path, goes to the trigger log and to the sink, which
// journals the final detection record.
//
// The static functions on sidecars (`cardPosition`, `card`, `set`, `actionRecord`, the patches)
// place a detection's card and detection objects at the top of a single clip's sidecar or inside
// its call of a sequence clip, so that journal replays arriving in any order never let an older
// state overwrite a newer one.
//
// Threads: every operation from any thread; `lock_` serialises them on one ticket. Journal
// submissions are made under it (they only hand work to the journal's queue). Sidecar work runs
// in order on the serial queue given (the controller's tickets share one), counted in a
// process-wide group that `flushPersistence` waits for; it runs also when the ticket is gone by
// then, as long as the queue lives.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Burlix/persistence/JournalClipReference.h"
#include "Burlix/review/DetectionHistory.h"
#include "Platform/Clock.h"
#include "Platform/Dispatch.h"
#include "Platform/Json.h"
#include "Platform/Uuid.h"

namespace burlix {

class PersistenceJournal;

namespace DetectionHistory {

class CaptureTicket : public std::enable_shared_from_this<CaptureTicket> {
public:
    inline static constexpr std::string_view actionKind = "action-state";
    inline static constexpr std::string_view cardKind = "card-state";

    // The saved clip as the ticket keeps it (the capture's completion hands it over): its FLAC
    // file, its sidecar and, for a detection inside a counted sequence clip, its position there.
    struct Clip {
        std::filesystem::path audioURL;
        std::filesystem::path metadataURL;
        std::optional<std::int64_t> sequencePosition;
    };

    // A Finder tag the action asks for: its name and Finder colour number.
    struct Tag {
        std::string name;
        std::int64_t color = 0;
    };

    // The payload of "action-state". Dates as seconds since 2001-01-01.
    struct JournalAction {
        Uuid detectionID{{}};
        Clock::Date detectedAt{};
        std::optional<std::string> sound;
        double version = 0;  // seconds since 1970 when the state was made
        std::string result;  // one of `journalActionResults`
        std::optional<Uuid> utteranceID;
        std::optional<JournalClipReference> clip;
        bool captureComplete = false;
        std::optional<std::string> tag;      // an approved tag name
        std::optional<std::int64_t> color;   // whenever the action had a tag

        // Of two states made in one instant the later one: a capture that ended, then one with
        // its clip, then an action with a result.
        int tieRank() const { return (captureComplete ? 4 : 0) + (clip ? 2 : 0) + (result != "unknown" ? 1 : 0); }
        json::Value toJSON() const;
        static std::expected<JournalAction, json::DecodeError> fromJSON(const json::Value& value);
    };

    // The payload of "card-state". Dates as seconds since 2001-01-01.
    struct JournalCard {
        Uuid detectionID{{}};
        Clock::Date detectedAt{};
        std::optional<std::string> sound;
        bool offered = false;
        double version = 0;
        std::optional<JournalClipReference> clip;
        bool captureComplete = false;
        std::optional<std::int64_t> sequencePosition;

        // Of two states made in one instant the later one: a capture that ended, then one with
        // its clip, then a card offered.
        int tieRank() const { return (captureComplete ? 4 : 0) + (clip ? 2 : 0) + (offered ? 1 : 0); }
        json::Value toJSON() const;
        static std::expected<JournalCard, json::DecodeError> fromJSON(const json::Value& value);
    };

    // The state files ("Journal State/Cards" and "Actions", one per detection) are kept while a
    // pending intent of their kind names their detection or while they are young, and pruned
    // otherwise: those older than `stateRetentionSeconds` (by their state's version), then the
    // oldest while more than `maximumStateFiles` remain. A handler prunes its folder on every
    // `statesBetweenPrunes`-th run, so the folders stay bounded in a long run as at a launch.
    inline static constexpr double stateRetentionSeconds = 3600;
    inline static constexpr std::size_t maximumStateFiles = 1024;
    inline static constexpr std::size_t statesBetweenPrunes = 64;
    // Prunes `folder` of the kind `kind` against `journal`'s pending intents and the wall time
    // `now` (seconds since 1970); how many files were removed. On the kind's apply queue (the card
    // handler's lock held for "Cards"). A state file that does not decode is left to its handler.
    static std::size_t pruneStates(const std::filesystem::path& folder, std::string_view kind,
                                   PersistenceJournal& journal, double now);
    // The same prune without listing the folder: from the states this process's handlers wrote
    // there and those the last listing found, so that it costs what was written since, not a stat
    // of every state file. A folder never listed is listed (`pruneStates`). A handler lists its
    // folder on its first prune and every `prunesBetweenListings`-th after, so that states another
    // process or an earlier run left are found; one changed by another process since it was noted
    // is read again and left to a later prune.
    static std::size_t pruneNotedStates(const std::filesystem::path& folder, std::string_view kind,
                                        PersistenceJournal& journal, double now);
    inline static constexpr std::size_t prunesBetweenListings = 16;

    // The clip of `detectionID` as `lookUp` finds it: a lookup by the detection's sound, time and
    // identity among the clips it is given, or among the days' own candidates from the clip index
    // when given none (which may list and read a whole day of clips). A ticket this process made
    // (among the newest `rememberedTickets`) journals its clip's reference with every state once
    // the clip is saved, and this process saves that clip: for its detection, `lookUp` is first
    // given the clips this process told the clip index of lately that carry it, so that no state
    // made before the clip's reference waits for a listing of its day. That answer stands when it
    // names a clip, or when no clip told of since the ticket was made has been pushed out of them;
    // otherwise (a bulk change of more sidecars than they hold came since) the day decides. Any
    // thread.
    using ClipLookUp = std::function<std::optional<std::filesystem::path>(
        const std::optional<std::vector<std::filesystem::path>>& among)>;
    static std::optional<std::filesystem::path> clipOfDetection(const Uuid& detectionID,
                                                                const std::filesystem::path& root,
                                                                const ClipLookUp& lookUp);
    inline static constexpr std::size_t rememberedTickets = 1024;

    using Sink = std::function<void(const Record& record)>;

    // A ticket with a fresh identifier. `persistence` runs its sidecar work; `journal` null means
    // the shared journal. The default sink journals the final record on that journal.
    CaptureTicket(std::optional<std::string> modelName, std::optional<std::string> model,
                  std::shared_ptr<SerialQueue> persistence, PersistenceJournal* journal = nullptr, Sink sink = {});
    CaptureTicket(const CaptureTicket&) = delete;
    CaptureTicket& operator=(const CaptureTicket&) = delete;

    const Uuid& id() const { return id_; }
    std::optional<std::string> modelName() const;
    std::optional<std::string> model() const;

    // Stores the detection's record (with the ticket's identifier and model name, and the seconds
    // of its `detectedAt`) and journals it, awaiting the capture while it runs; then the action
    // state (once begun) and the card state; finalises when the capture has ended.
    void record(const Record& record);
    // Marks the capture as ended with its clip (none when no clip was kept); finalises when the
    // record is known; journals the action state (once begun) and the card state.
    void complete(std::optional<Clip> clip);
    // Replaces the card disposition and journals the card state. A reason reaches only the clip's
    // sidecar, and only while the card is not offered.
    void disposition(bool offered, std::optional<std::string> reason);
    // What the action did: stores it, marks the action as begun and journals the action state.
    void setAction(std::string result, std::optional<Tag> tag, std::optional<std::string> utteranceID);
    // Marks the action as begun and makes its state durable before the action runs: `done(true)`
    // once the state is durably in the journal, false when that failed. `done` runs on the
    // journal's queue. `journal` null means the ticket's journal.
    void beginAction(PersistenceJournal* journal, std::function<void(bool durable)> done);

    // Calls `done` on `target` once all ticket work queued so far has finished.
    static void flushPersistence(std::shared_ptr<Executor> target, DispatchWork done);

    // The 22 results an action state may carry.
    static const std::set<std::string, std::less<>>& journalActionResults();

    // --- journal handlers ---
    // Keep the newest state per detection in `directory` ("Actions/" or "Cards/" + ID + ".json")
    // and copy it into the clip once it exists. True when done; false to be retried. A payload
    // that can never apply is reported to `journal` (the shared one when null) as permanent.
    static bool applyJournalAction(const Uuid& id, std::string_view data, const std::filesystem::path& directory,
                                   PersistenceJournal* journal = nullptr);
    static bool applyJournalCard(const Uuid& id, std::string_view data, const std::filesystem::path& directory,
                                 PersistenceJournal* journal = nullptr);

    // Adds an approved tag to a clip as the given intent (`FinderTags.replayAdd`): true when done
    // or done before, false to try again; the error's `capacity` says the store of recovery
    // copies is full. Installed by the Finder tag store; unset, tagged action states wait.
    struct TagAddError {
        bool capacity = false;
        PosixError posix{};
    };
    using ReplayAdd = std::function<std::expected<bool, TagAddError>(const Uuid& id, const std::string& name,
                                                                     std::int64_t color,
                                                                     const std::filesystem::path& clip)>;
    inline static ReplayAdd replayAdd;
    // Frees room among the recovery copies (`ClipMetadataRecovery.maintain`); unset: nothing.
    inline static std::function<void()> maintainRecoveryCopies;
    // Where a refusal on the main actor runs that maintenance, so as not to hold the main actor.
    // Never destroyed; the application's quit waits for it, so no pass runs on into the exit.
    static BackgroundThreads& maintenanceThreads();

    // --- sidecar fields ---
    struct Place {
        bool ready = false;
        std::optional<std::int64_t> position;
        friend bool operator==(const Place&, const Place&) = default;
    };
    // Where the detection's card and detection objects belong, and whether that place exists.
    static Place cardPosition(const json::Value& sidecar, const Uuid& detectionID,
                              std::optional<std::int64_t> explicitPosition);
    // The detection's present "card" object (empty when none yet), or none when its place is missing.
    static std::optional<json::Value> card(const json::Value& sidecar, std::optional<std::int64_t> position);
    // Stores `value` under `key` at the detection's place (the top level when there is no such call).
    static void set(std::string_view key, json::Value value, json::Value& sidecar, std::optional<std::int64_t> position);
    // {"result": result} plus "utteranceID" (upper case) when the utterance parses as a UUID.
    static json::Value actionRecord(std::string_view result, const std::optional<std::string>& utteranceID);
    // The sidecar changes of the card and action handlers and of the detection history; each
    // reports whether the object is placed (written or already up to date).
    static bool cardPatch(json::Value& sidecar, const JournalCard& card, const Uuid& intent);
    static void actionPatch(json::Value& sidecar, const JournalAction& action, const Uuid& intent);
    static bool reasonPatch(json::Value& sidecar, const JournalCard& card, const std::string& reason);
    static bool detectionPatch(json::Value& sidecar, const Uuid& detectionID, const Record& record, double version,
                               const Uuid& intent);
    // Writes a card's reason into the clip's sidecar (the card state's admission work). Failures
    // are ignored.
    static void enrichCardReason(const JournalCard& card, const std::optional<std::string>& reason, const Clip& clip);
    // Writes the detection object into the clip's sidecar under its folder's tag lock: true when
    // written or already up to date, false to be retried.
    static bool applyJournalDetection(const Uuid& id, const Record& record, double version,
                                      const std::filesystem::path& clip);

private:
    struct Action {
        std::string result;
        std::optional<Tag> tag;
        std::optional<std::string> utteranceID;
    };

    // The clip as the ticket keeps it: its URLs as one text, the sidecar's only when it is not
    // the one beside the clip (`CaptureLayout::metadataURL`), as every saved clip's is. A path
    // object also holds its components, and two texts two allocations: the controller keeps
    // 2,048 tickets.
    class KeptClip {
    public:
        explicit KeptClip(const Clip& clip);
        Clip clip() const;
        std::string_view audioURL() const;
        std::optional<std::int64_t> sequencePosition;

    private:
        std::string urls_;  // the clip's URL, then '\0' and the sidecar's when that is elsewhere
    };

    // The clip's reference as the ticket keeps it: the path identifier's 32 bytes rather than
    // its 64 digits and the capture's identifier as a UUID rather than its text. Gives back
    // exactly the reference it was made from, which is always of the form `make` gives.
    class KeptReference {
    public:
        static std::optional<KeptReference> of(const std::optional<JournalClipReference>& reference);
        JournalClipReference reference() const;

    private:
        std::string day_;
        std::array<std::uint8_t, 32> pathHash_{};
        Uuid capture_{{}};
        bool hasCapture_ = false;
        std::unique_ptr<JournalClipReference> other_;  // a reference not of that form, whole
    };

    // All need lock_.
    std::optional<std::string> actionJournalData() const;
    void journalActionState();
    void journalCardState();
    void finalize();
    PersistenceJournal& journal() const;
    std::optional<JournalClipReference> clipReference() const;
    static void enqueue(SerialQueue& queue, DispatchWork work);

    const Uuid id_;
    // The model names, shared by every ticket of the process that names the same (a handful).
    const std::string* const modelName_;
    const std::string* const model_;
    const std::shared_ptr<SerialQueue> persistence_;  // shared with the journal's callbacks
    PersistenceJournal* const journal_;
    Sink sink_;  // guarded by lock_; let go once the record is finalised

    // What every later state of the detection names: its time and its sound.
    struct Recorded {
        Clock::Date detectedAt{};
        std::string sound;
    };

    mutable std::mutex lock_;
    // The record until it is finalised; then only what the later states read of it stays
    // (`recorded_`): the controller keeps its newest 2,048 tickets, and a whole record is most of
    // what one would otherwise hold.
    std::unique_ptr<Record> outcome_;     // guarded by lock_
    std::optional<Recorded> recorded_;    // guarded by lock_
    std::optional<KeptClip> clip_;        // guarded by lock_
    std::optional<KeptReference> clipReference_;  // guarded by lock_; the address of clip_
    std::optional<std::string> reason_{"awaiting disposition"};  // guarded by lock_
    std::unique_ptr<Action> action_;      // guarded by lock_; most detections never act through one
    bool completed_ = false;              // guarded by lock_
    bool written_ = false;                // guarded by lock_; set once
    bool offered_ = false;                // guarded by lock_; the card disposition
    bool actionBegan_ = false;            // guarded by lock_
};

}  // namespace DetectionHistory
}  // namespace burlix
