#include "Burlix/review/CaptureTicket.h"

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "BurlixCore/telemetry/CPULedger.h"
#include "Burlix/persistence/JournalClipAddressIndex.h"
#include "Burlix/persistence/PersistenceJournal.h"
#include "BurlixCore/clips/ClipMetadataPrivacy.h"
#include "Platform/Bundle.h"

namespace burlix::DetectionHistory {

namespace {

// Counts the ticket work queued and not yet finished, across all tickets.
DispatchGroup& pendingPersistence() {
    static DispatchGroup group;
    return group;
}

// Leaves the group when the work is done, or when its queue drops it without running it, so that
// a flush never waits for work that will not come.
struct PendingMark {
    PendingMark() { pendingPersistence().enter(); }
    ~PendingMark() { pendingPersistence().leave(); }
    PendingMark(const PendingMark&) = delete;
    PendingMark& operator=(const PendingMark&) = delete;
};

// The tickets this process made, newest `rememberedTickets`, each with the clip index's recent
// mark when it was made: a clip of its detection is saved after that.
struct MadeTickets {
    std::mutex lock;
    std::map<Uuid, std::uint64_t> marks;  // guarded by lock
    std::deque<Uuid> order;               // guarded by lock; oldest first
};

MadeTickets& madeTickets() {
    static auto* const made = new MadeTickets();  // for the process: handlers may run at exit
    return *made;
}

void rememberMade(const Uuid& id) {
    const std::uint64_t mark = JournalClipAddressIndex::shared().recentMark();
    MadeTickets& made = madeTickets();
    std::lock_guard guard(made.lock);
    while (made.order.size() >= CaptureTicket::rememberedTickets) {
        made.marks.erase(made.order.front());
        made.order.pop_front();
    }
    made.marks.emplace(id, mark);
    made.order.push_back(id);
}

std::optional<std::uint64_t> madeAt(const Uuid& detectionID) {
    MadeTickets& made = madeTickets();
    std::lock_guard guard(made.lock);
    const auto found = made.marks.find(detectionID);
    if (found == made.marks.end()) return std::nullopt;
    return found->second;
}

}  // namespace

std::optional<std::filesystem::path> CaptureTicket::clipOfDetection(const Uuid& detectionID,
                                                                    const std::filesystem::path& root,
                                                                    const ClipLookUp& lookUp) {
    if (const std::optional<std::uint64_t> mark = madeAt(detectionID)) {
        JournalClipAddressIndex& index = JournalClipAddressIndex::shared();
        std::optional<std::filesystem::path> found = lookUp(index.recentDetectionCandidates(root, detectionID));
        if (found || index.recentKeptSince(*mark)) return found;
    }
    return lookUp(std::nullopt);
}

// Either the queue given or, once asked for, one made on the target; the same queue every time,
// so that the ticket's work keeps its order. Shared with the journal's callbacks, which may run
// after the ticket is gone.
class CaptureTicket::PersistenceQueue {
public:
    explicit PersistenceQueue(std::shared_ptr<SerialQueue> queue) : queue_(std::move(queue)) {}
    explicit PersistenceQueue(std::shared_ptr<Executor> target) : target_(std::move(target)) {}

    SerialQueue& get() {
        std::lock_guard guard(lock_);
        if (!queue_) queue_ = std::make_shared<SerialQueue>(std::string(Bundle::identifier) + ".capture-ticket", target_);
        return *queue_;
    }

private:
    std::mutex lock_;
    const std::shared_ptr<Executor> target_;
    std::shared_ptr<SerialQueue> queue_;  // guarded by lock_
};

CaptureTicket::CaptureTicket(std::optional<std::string> modelName, std::optional<std::string> model,
                             std::shared_ptr<SerialQueue> persistence, PersistenceJournal* journal, Sink sink)
    : CaptureTicket(std::move(modelName), std::move(model), std::make_shared<PersistenceQueue>(std::move(persistence)),
                    journal, std::move(sink)) {}

CaptureTicket::CaptureTicket(std::optional<std::string> modelName, std::optional<std::string> model,
                             std::shared_ptr<Executor> persistenceTarget, PersistenceJournal* journal, Sink sink)
    : CaptureTicket(std::move(modelName), std::move(model),
                    std::make_shared<PersistenceQueue>(std::move(persistenceTarget)), journal, std::move(sink)) {}

CaptureTicket::CaptureTicket(std::optional<std::string> modelName, std::optional<std::string> model,
                             std::shared_ptr<PersistenceQueue> persistence, PersistenceJournal* journal, Sink sink)
    : id_(Uuid::random()),
      modelName_(std::move(modelName)),
      model_(std::move(model)),
      persistence_(std::move(persistence)),
      journal_(journal),
      sink_(sink ? std::move(sink) : Sink([journal](const Record& record) {
          recordPendingCapture(record, false, journal);
      })) {
    rememberMade(id_);
}

PersistenceJournal& CaptureTicket::journal() const {
    return journal_ ? *journal_ : PersistenceJournal::shared();
}

void CaptureTicket::record(const Record& record) {
    std::lock_guard guard(lock_);
    Record copy = record;
    copy.detectionID = id_;
    copy.detectedAtSeconds = unixSeconds(record.detectedAt);
    copy.modelName = modelName_;
    recorded_ = Recorded{copy.detectedAt, copy.sound};
    if (!written_) outcome_ = std::make_unique<Record>(copy);
    recordPendingCapture(copy, !completed_, &journal());
    if (actionBegan_) journalActionState();
    journalCardState();
    finalize();
}

void CaptureTicket::complete(std::optional<Clip> clip) {
    std::lock_guard guard(lock_);
    clip_.reset();
    if (clip) clip_ = KeptClip{clip->audioURL.native(), clip->metadataURL.native(), clip->sequencePosition};
    // The clip is fixed from now on; its address is worked out once for every state to come.
    clipReference_ = clip ? JournalClipReference::identified(clip->audioURL) : std::nullopt;
    completed_ = true;
    finalize();
    if (actionBegan_) journalActionState();
    journalCardState();
}

void CaptureTicket::disposition(bool offered, std::optional<std::string> reason) {
    std::lock_guard guard(lock_);
    offered_ = offered;
    reason_ = std::move(reason);
    journalCardState();
}

void CaptureTicket::setAction(std::string result, std::optional<Tag> tag, std::optional<std::string> utteranceID) {
    std::lock_guard guard(lock_);
    action_ = Action{std::move(result), std::move(tag), std::move(utteranceID)};
    actionBegan_ = true;
    journalActionState();
}

void CaptureTicket::beginAction(PersistenceJournal* journal, std::function<void(bool durable)> done) {
    PersistenceJournal& target = journal ? *journal : this->journal();
    std::optional<std::string> payload;
    {
        std::lock_guard guard(lock_);
        actionBegan_ = true;
        payload = actionJournalData();
    }
    if (!payload) {
        done(false);
        return;
    }
    target.submitDurably(actionKind, std::move(*payload), Uuid::random(), {},
                         [done = std::move(done)](std::expected<Uuid, PersistenceJournal::Failure> result) {
                             done(result.has_value());
                         });
}

std::optional<std::string> CaptureTicket::actionJournalData() const {
    JournalAction state;
    state.detectionID = id_;
    state.detectedAt = recorded_ ? recorded_->detectedAt : clock().now();
    if (recorded_ && ClipMetadataPrivacy::allows(recorded_->sound, ClipMetadataPrivacy::Rule::sound)) {
        state.sound = recorded_->sound;
    }
    state.version = unixSeconds(clock().now());
    state.result = action_ && journalActionResults().contains(action_->result) ? action_->result : "unknown";
    if (action_ && action_->utteranceID) state.utteranceID = Uuid::parse(*action_->utteranceID);
    state.clip = clipReference_;
    state.captureComplete = completed_;
    if (action_ && action_->tag) {
        if (ClipMetadataPrivacy::approvedTags().contains(action_->tag->name)) state.tag = action_->tag->name;
        state.color = action_->tag->color;
    }
    auto encoded = json::compact(state.toJSON());
    if (!encoded) return std::nullopt;
    return std::move(*encoded);
}

void CaptureTicket::journalActionState() {
    auto payload = actionJournalData();
    if (!payload) return;
    journal().submit(actionKind, std::move(*payload));
}

void CaptureTicket::journalCardState() {
    JournalCard state;
    state.detectionID = id_;
    state.detectedAt = recorded_ ? recorded_->detectedAt : clock().now();
    if (recorded_ && ClipMetadataPrivacy::allows(recorded_->sound, ClipMetadataPrivacy::Rule::sound)) {
        state.sound = recorded_->sound;
    }
    state.offered = offered_;
    state.version = unixSeconds(clock().now());
    state.clip = clipReference_;
    state.captureComplete = completed_;
    if (clip_) state.sequencePosition = clip_->sequencePosition;
    auto encoded = json::compact(state.toJSON());
    if (!encoded) return;
    // The reason reaches only the clip's sidecar, once the state is durable and the clip known.
    std::optional<std::string> reason = reason_;
    std::optional<KeptClip> clip = clip_;
    std::shared_ptr<PersistenceQueue> persistence = persistence_;
    journal().submit(cardKind, std::move(*encoded), {},
                     [state, reason, clip, persistence](bool admitted) {
                         if (!admitted || !clip || !reason) return;
                         enqueue(*persistence, [state, reason, clip] { enrichCardReason(state, reason, clip->clip()); });
                     });
}

void CaptureTicket::finalize() {
    if (!completed_ || written_ || !outcome_) return;
    written_ = true;
    Record final = std::move(*outcome_);
    outcome_.reset();
    if (clip_) {
        final.clipPath = clip_->audioURL;
    } else {
        final.clipPath.reset();
    }
    if (triggerLogRecord) triggerLogRecord(final);
    sink_(final);
}

void CaptureTicket::enqueue(PersistenceQueue& queue, DispatchWork work) {
    auto mark = std::make_shared<PendingMark>();
    queue.get().async([mark, work = std::move(work)]() mutable {
        CPULedger::shared().measure(CPULedger::journal, [&work] { work(); });
    });
}

void CaptureTicket::flushPersistence(std::shared_ptr<Executor> target, DispatchWork done) {
    if (!target) {
        static const std::shared_ptr<ThreadExecutor> utility =
            std::make_shared<ThreadExecutor>("app.burlix.Burlix.capture-ticket-flush");
        target = utility;
    }
    pendingPersistence().notify(std::move(target), std::move(done));
}

}  // namespace burlix::DetectionHistory
