#include "Burlix/clips/CaptureThrottles.h"

#include <utility>

namespace burlix {

void BlockedCaptureChoice::setCategories(BlockedCaptureCategorySet categories) {
    std::lock_guard guard(lock_);
    categories_ = std::move(categories);
}

bool BlockedCaptureChoice::contains(BlockedCaptureCategory category) const {
    std::lock_guard guard(lock_);
    return categories_.contains(category);
}

BlockedCaptureCategorySet BlockedCaptureChoice::categories() const {
    std::lock_guard guard(lock_);
    return categories_;
}

BlockedCaptureThrottle& BlockedCaptureThrottle::shared() {
    static BlockedCaptureThrottle* const instance = new BlockedCaptureThrottle();  // outlives static destruction
    return *instance;
}

}  // namespace burlix
