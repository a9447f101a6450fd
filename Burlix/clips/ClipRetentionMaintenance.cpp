#include "Burlix/clips/ClipRetentionMaintenance.h"

#include <string>

#include "Burlix/clips/ClipMetadataRecovery.h"
#include "Platform/Bundle.h"

namespace burlix {

namespace {
std::string queueLabel() { return std::string(Bundle::identifier) + ".clip-retention"; }
}  // namespace

ClipRetentionMaintenance::ClipRetentionMaintenance(double interval, std::function<void()> maintenance,
                                                   std::shared_ptr<Executor> target)
    : queue_(target ? SerialQueue(queueLabel(), std::move(target)) : SerialQueue(queueLabel())),
      interval_(interval),
      maintenance_(std::move(maintenance)) {}

ClipRetentionMaintenance::~ClipRetentionMaintenance() { stop(); }

ClipRetentionMaintenance& ClipRetentionMaintenance::shared() {
    static ClipRetentionMaintenance* instance = new ClipRetentionMaintenance(3600, [] { ClipMetadataRecovery::maintain(); });
    return *instance;
}

void ClipRetentionMaintenance::start() {
    std::lock_guard guard(lock_);
    if (timer_) return;
    timer_ = std::make_unique<Timer>(queue_, 0.0, interval_, [this] { maintenance_(); });
}

void ClipRetentionMaintenance::stop() {
    std::lock_guard guard(lock_);
    if (!timer_) return;
    timer_->cancel();
    timer_.reset();
}

}  // namespace burlix
