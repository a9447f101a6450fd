#pragma once
// RoviroCatchRateKeeper: derives every catch-rate sound's cutoff again from the live model's
// calibration at once and whenever the controller's live model changes. Each delivery hops to the
// main actor first, so the new model is in place when the cutoffs are derived. Holds the
// controller weakly: once it is gone nothing happens. Main actor.
#include <memory>
#include <optional>

#include "Burlix/controller/BurlixController.h"

namespace burlix {

class RoviroCatchRateKeeper {
public:
    explicit RoviroCatchRateKeeper(const std::shared_ptr<BurlixController>& controller);
    ~RoviroCatchRateKeeper();
    RoviroCatchRateKeeper(const RoviroCatchRateKeeper&) = delete;
    RoviroCatchRateKeeper& operator=(const RoviroCatchRateKeeper&) = delete;

private:
    std::weak_ptr<BurlixController> controller_;
    std::optional<Published<RoviroModelChoice>::Token> subscription_;
};

}  // namespace burlix
