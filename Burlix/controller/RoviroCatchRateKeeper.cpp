#include "Burlix/controller/RoviroCatchRateKeeper.h"

#include "Platform/Dispatch.h"

namespace burlix {

namespace {

void scheduleApply(const std::weak_ptr<BurlixController>& weak) {
    MainActor::async([weak] {
        if (auto controller = weak.lock()) controller->applyCatchRates();
    });
}

}  // namespace

RoviroCatchRateKeeper::RoviroCatchRateKeeper(const std::shared_ptr<BurlixController>& controller)
    : controller_(controller) {
    // The model live at start counts as the first delivery.
    scheduleApply(controller_);
    std::weak_ptr<BurlixController> weak = controller_;
    subscription_ = controller->roviroModel.subscribe([weak](const RoviroModelChoice&) { scheduleApply(weak); });
}

RoviroCatchRateKeeper::~RoviroCatchRateKeeper() {
    if (auto controller = controller_.lock(); controller && subscription_) controller->roviroModel.unsubscribe(*subscription_);
}

}  // namespace burlix
