#include "Burlix/models/ShadowVerdictMonitor.h"

#include "BurlixCore/telemetry/CPULedgerPublications.h"
#include "Burlix/review/VerdictLog.h"
#include "Platform/Dispatch.h"

namespace burlix {

ShadowVerdictMonitor::Notifications ShadowVerdictMonitor::Notifications::verdictLog() {
    return {[](std::function<void()> observer) { return VerdictLog::observeChanged(std::move(observer)); },
            [](std::uint64_t token) { VerdictLog::removeObserver(token); }};
}

ShadowVerdictMonitor::Reader ShadowVerdictMonitor::defaultReader(std::function<void(std::function<void()>)> runInBackground) {
    return [runInBackground = std::move(runInBackground)](ShadowScoreboard board, std::function<void(Counts)> done) {
        // Every disagreement's clip is read: never on the main actor, and never past the owner of
        // the runner (the registries the read uses die after it).
        std::function<void()> read = [board = std::move(board), done = std::move(done)] {
            Counts counts = board.verdicts();
            MainActor::async([done, counts = std::move(counts)]() mutable { done(std::move(counts)); });
        };
        if (runInBackground) {
            runInBackground(std::move(read));
        } else {
            read();
        }
    };
}

std::shared_ptr<ShadowVerdictMonitor> ShadowVerdictMonitor::make(Notifications notifications, Reader read) {
    std::shared_ptr<ShadowVerdictMonitor> monitor(new ShadowVerdictMonitor(std::move(notifications), std::move(read)));
    if (monitor->notifications_.observe) {
        monitor->observer_ = monitor->notifications_.observe([weak = std::weak_ptr(monitor)] {
            if (auto alive = weak.lock()) alive->requestRefresh();
        });
    }
    return monitor;
}

ShadowVerdictMonitor::ShadowVerdictMonitor(Notifications notifications, Reader read)
    : verdicts(Counts{}, "ShadowVerdictMonitor.verdicts", CPULedgerPublications::shared()),
      notifications_(std::move(notifications)),
      read_(std::move(read)) {}

ShadowVerdictMonitor::~ShadowVerdictMonitor() {
    if (observer_ && notifications_.remove) notifications_.remove(*observer_);
}

void ShadowVerdictMonitor::watch(ShadowScoreboard board, double interval) {
    const std::int64_t generation = ++generation_;
    board_ = std::move(board);
    verdicts.set({});
    requestRefresh();
    poll(generation, interval);
}

void ShadowVerdictMonitor::stop() {
    ++generation_;
    board_.reset();
    refreshPending_ = false;
}

void ShadowVerdictMonitor::poll(std::int64_t generation, double interval) {
    MainActor::asyncAfter(interval, [weak = weak_from_this(), generation, interval] {
        const auto monitor = weak.lock();
        if (!monitor || monitor->generation_ != generation) return;
        // A read still running counts as this poll's.
        if (!monitor->reading_) monitor->requestRefresh();
        monitor->poll(generation, interval);
    });
}

void ShadowVerdictMonitor::requestRefresh() {
    if (!board_) return;
    refreshPending_ = true;
    if (reading_) return;
    reading_ = true;
    MainActor::async([weak = weak_from_this()] {
        if (auto monitor = weak.lock()) {
            monitor->readNext();
        }
    });
}

void ShadowVerdictMonitor::readNext() {
    if (!refreshPending_ || !board_) {
        reading_ = false;
        return;
    }
    refreshPending_ = false;
    const std::int64_t generation = generation_;
    // The loop holds the monitor until it ends.
    read_(*board_, [self = shared_from_this(), generation](Counts counts) {
        if (self->generation_ == generation && self->board_ && !self->refreshPending_ && counts != *self->verdicts) {
            self->verdicts.set(std::move(counts));
        }
        self->readNext();
    });
}

}  // namespace burlix
