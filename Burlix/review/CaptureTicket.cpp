#include "Burlix/review/CaptureTicket.h"

#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "BurlixCore/telemetry/CPULedger.h"
#include "Burlix/persistence/JournalClipAddressIndex.h"
#include "Burlix/persistence/PersistenceJournal.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "BurlixCore/clips/ClipMetadataPrivacy.h"
#include "Platform/Digest.h"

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

// The one copy of a model name that every ticket naming it points to: a process names a handful.
const std::string* sharedName(std::optional<std::string> name) {
    if (!name) return nullptr;
    struct Names {
        std::mutex lock;
        std::set<std::string, std::less<>> names;  // guarded by lock
    };
    static auto* const names = new Names();  // for the process: tickets may outlive statics
    std::lock_guard guard(names->lock);
    return &*names->names.insert(std::move(*name)).first;
}

std::optional<std::string> copied(const std::string* name) {
    return name ? std::optional<std::string>(*name) : std::nullopt;
}

// The bytes of 64 lowercase hexadecimal digits; none for any other text.
std::optional<std::array<std::uint8_t, 32>> hashBytes(std::string_view digits) {
    if (digits.size() != 64) return std::nullopt;
    const auto value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::array<std::uint8_t, 32> bytes{};
    for (std::size_t index = 0; index < bytes.size(); ++index) {
        const int high = value(digits[2 * index]), low = value(digits[2 * index + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes[index] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return bytes;
}

}  // namespace

CaptureTicket::KeptClip::KeptClip(const Clip& clip) : sequencePosition(clip.sequencePosition) {
    const std::string& audio = clip.audioURL.native();
    const std::string& metadata = clip.metadataURL.native();
    const bool besideTheClip = metadata == CaptureLayout::metadataURL(clip.audioURL).native();
    urls_.reserve(audio.size() + (besideTheClip ? 0 : 1 + metadata.size()));
    urls_ = audio;
    if (!besideTheClip) {
        urls_ += '\0';  // no path holds it
        urls_ += metadata;
    }
}

std::string_view CaptureTicket::KeptClip::audioURL() const {
    const std::string_view urls = urls_;
    return urls.substr(0, urls.find('\0'));
}

CaptureTicket::Clip CaptureTicket::KeptClip::clip() const {
    const std::filesystem::path audio{std::string(audioURL())};
    const std::size_t separator = urls_.find('\0');
    std::filesystem::path metadata = separator == std::string::npos ? CaptureLayout::metadataURL(audio)
                                                                    : std::filesystem::path(urls_.substr(separator + 1));
    return Clip{audio, std::move(metadata), sequencePosition};
}

std::optional<CaptureTicket::KeptReference> CaptureTicket::KeptReference::of(
    const std::optional<JournalClipReference>& reference) {
    if (!reference) return std::nullopt;
    KeptReference kept;
    kept.day_ = reference->day;
    const std::optional<std::array<std::uint8_t, 32>> hash = hashBytes(reference->pathID);
    std::optional<Uuid> capture;
    if (reference->captureJournalID) capture = Uuid::parse(*reference->captureJournalID);
    // Every reference a clip's address gives is of this form; one that is not is kept whole.
    if (!hash || (reference->captureJournalID && (!capture || capture->uuidString() != *reference->captureJournalID))) {
        kept.other_ = std::make_unique<JournalClipReference>(*reference);
        return kept;
    }
    kept.pathHash_ = *hash;
    if (capture) kept.capture_ = *capture;
    kept.hasCapture_ = capture.has_value();
    return kept;
}

JournalClipReference CaptureTicket::KeptReference::reference() const {
    if (other_) return *other_;
    return JournalClipReference{day_, Digest::hex(pathHash_),
                                hasCapture_ ? std::optional<std::string>(capture_.uuidString()) : std::nullopt};
}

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

CaptureTicket::CaptureTicket(std::optional<std::string> modelName, std::optional<std::string> model,
                             std::shared_ptr<SerialQueue> persistence, PersistenceJournal* journal, Sink sink)
    : id_(Uuid::random()),
      modelName_(sharedName(std::move(modelName))),
      model_(sharedName(std::move(model))),
      persistence_(std::move(persistence)),
      journal_(journal),
      sink_(sink ? std::move(sink) : Sink([journal](const Record& record) {
          recordPendingCapture(record, false, journal);
      })) {
    rememberMade(id_);
}

std::optional<std::string> CaptureTicket::modelName() const { return copied(modelName_); }
std::optional<std::string> CaptureTicket::model() const { return copied(model_); }

std::optional<JournalClipReference> CaptureTicket::clipReference() const {
    if (!clipReference_) return std::nullopt;
    return clipReference_->reference();
}

PersistenceJournal& CaptureTicket::journal() const {
    return journal_ ? *journal_ : PersistenceJournal::shared();
}

void CaptureTicket::record(const Record& record) {
    std::lock_guard guard(lock_);
    Record copy = record;
    copy.detectionID = id_;
    copy.detectedAtSeconds = unixSeconds(record.detectedAt);
    copy.modelName = copied(modelName_);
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
    if (clip) clip_.emplace(*clip);
    // The clip is fixed from now on; its address is worked out once for every state to come.
    clipReference_ = KeptReference::of(clip ? JournalClipReference::identified(clip->audioURL) : std::nullopt);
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
    action_ = std::make_unique<Action>(Action{std::move(result), std::move(tag), std::move(utteranceID)});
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
    state.clip = clipReference();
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
    state.clip = clipReference();
    state.captureComplete = completed_;
    if (clip_) state.sequencePosition = clip_->sequencePosition;
    auto encoded = json::compact(state.toJSON());
    if (!encoded) return;
    // The reason reaches only the clip's sidecar, once the state is durable and the clip known.
    std::optional<std::string> reason = reason_;
    std::optional<KeptClip> clip = clip_;  // copied only while the state is admitted
    std::shared_ptr<SerialQueue> persistence = persistence_;
    journal().submit(cardKind, std::move(*encoded), {},
                     [state, reason, clip, persistence](bool admitted) {
                         if (!admitted || !clip || !reason) return;
                         enqueue(*persistence, [state, reason, clip = clip->clip()] { enrichCardReason(state, reason, clip); });
                     });
}

void CaptureTicket::finalize() {
    if (!completed_ || written_ || !outcome_) return;
    written_ = true;
    Record final = std::move(*outcome_);
    outcome_.reset();
    if (clip_) {
        final.clipPath = std::string(clip_->audioURL());
    } else {
        final.clipPath.reset();
    }
    if (triggerLogRecord) triggerLogRecord(final);
    // Nothing is finalised again: the sink and what it holds go.
    const Sink sink = std::move(sink_);
    sink_ = nullptr;
    sink(final);
}

void CaptureTicket::enqueue(SerialQueue& queue, DispatchWork work) {
    auto mark = std::make_shared<PendingMark>();
    queue.async([mark, work = std::move(work)]() mutable {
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
