// The real services behind the intake's ports: detection-history capture tickets, the detection
// barrier and the template processing worker's capture requests.
#include <memory>
#include <utility>

#include "Burlix/controller/BurlixControllerIntake.h"
#include "Burlix/controller/DetectionJournal.h"
#include "Burlix/review/CaptureTicket.h"
#include "Burlix/review/DetectionBarrier.h"
#include "Platform/Bundle.h"
#include "Platform/Dispatch.h"

namespace burlix {

namespace {

class HistoryTicket final : public IntakeTicket {
public:
    HistoryTicket(std::optional<std::string> modelName, std::optional<std::string> model,
                  std::shared_ptr<SerialQueue> sidecarWork, PersistenceJournal* journal)
        : ticket_(std::move(modelName), std::move(model), std::move(sidecarWork), journal) {}

    Uuid id() const override { return ticket_.id(); }
    std::string model() const override { return ticket_.model().value_or(""); }
    std::optional<std::string> modelName() const override { return ticket_.modelName(); }
    void disposition(bool offered, const std::optional<std::string>& reason) override {
        ticket_.disposition(offered, reason);
    }
    void record(DetectionRecordFields record) override { ticket_.record(historyRecord(std::move(record))); }
    void beginAction(std::function<void(bool recorded)> done) override { ticket_.beginAction(nullptr, std::move(done)); }
    void settleAction(const std::string& result, const std::optional<ClipTag>& tag,
                      const std::optional<std::string>& utteranceID) override {
        std::optional<DetectionHistory::CaptureTicket::Tag> ticketTag;
        if (tag) ticketTag = DetectionHistory::CaptureTicket::Tag{tag->name, tag->colour};
        ticket_.setAction(result, std::move(ticketTag), utteranceID);
    }
    void complete(const SavedPop* clip) override {
        if (clip == nullptr) return ticket_.complete(std::nullopt);
        ticket_.complete(DetectionHistory::CaptureTicket::Clip{clip->audioURL, clip->metadataURL, clip->sequencePosition});
    }

private:
    // Held in the ticket's own block: the controller keeps 2,048 tickets, each one allocation.
    DetectionHistory::CaptureTicket ticket_;
};

class HistoryTickets final : public IntakeTickets {
public:
    // The tickets' sidecar work shares one queue: on a target that runs one closure at a time, a
    // queue for each ticket would run it in the same order, and each ticket would hold one. The
    // queue outlives a ticket its work is still queued for (a bridged pop's ticket goes with its
    // completion).
    HistoryTickets(PersistenceJournal* journal, std::shared_ptr<Executor> target)
        : journal_(journal),
          sidecarWork_(std::make_shared<SerialQueue>(std::string(Bundle::identifier) + ".capture-tickets", std::move(target))) {}

    std::shared_ptr<IntakeTicket> open(std::optional<std::string> model, std::optional<std::string> modelName) override {
        return std::make_shared<HistoryTicket>(std::move(modelName), std::move(model), sidecarWork_, journal_);
    }

private:
    PersistenceJournal* const journal_;
    const std::shared_ptr<SerialQueue> sidecarWork_;
};

class BarrierNumbers final : public DetectionNumbers {
public:
    explicit BarrierNumbers(std::shared_ptr<DetectionBarrier> barrier) : barrier_(std::move(barrier)) {}
    std::int64_t take() override { return barrier_->nextSequence(); }
    void noteHandled(std::int64_t number) override { barrier_->noteHandled(number); }

private:
    const std::shared_ptr<DetectionBarrier> barrier_;
};

class WorkerRequests final : public ClipRequests {
public:
    explicit WorkerRequests(std::shared_ptr<PopProcessingWorker> worker) : worker_(std::move(worker)) {}
    void capture(ClipRequest request) override { worker_->capture(std::move(request)); }
    bool recordAtOnce(ClipRequest& request) override { return worker_->recordAtOnce(request); }
    void pairCapture(PopEventSource source, double triggerUptime, PairedRoviroInfo roviro) override {
        worker_->pairCapture(source, triggerUptime, std::move(roviro));
    }
    void endHeld(const Uuid& id, double releasedAt) override { worker_->endHeld(id, releasedAt); }

private:
    const std::shared_ptr<PopProcessingWorker> worker_;
};

}  // namespace

std::shared_ptr<IntakeTickets> Intake::captureTickets(PersistenceJournal* journal, std::shared_ptr<Executor> target) {
    if (!target) {
        // One thread serves the tickets' queue of every intake.
        // Made once and never destroyed: tickets may still queue work while the process exits.
        static const auto* const shared =
            new std::shared_ptr<Executor>(std::make_shared<ThreadExecutor>(std::string(Bundle::identifier) + ".capture-tickets"));
        target = *shared;
    }
    return std::make_shared<HistoryTickets>(journal, std::move(target));
}

std::shared_ptr<DetectionNumbers> Intake::barrierNumbers(std::shared_ptr<DetectionBarrier> barrier) {
    return std::make_shared<BarrierNumbers>(std::move(barrier));
}

std::shared_ptr<ClipRequests> Intake::workerRequests(std::shared_ptr<PopProcessingWorker> worker) {
    return std::make_shared<WorkerRequests>(std::move(worker));
}

}  // namespace burlix
