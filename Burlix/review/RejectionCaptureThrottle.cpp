#include "Burlix/review/RejectionCaptureThrottle.h"

#include <cmath>

namespace burlix {

bool RejectionCaptureThrottle::allow(const RoviroSound& sound, double seconds) {
    std::lock_guard guard(lock_);
    if (!std::isfinite(seconds)) return true;
    auto found = last_.find(sound);
    if (found != last_.end() && seconds - found->second < minimumSpacingSeconds) return false;
    last_.insert_or_assign(sound, seconds);
    return true;
}

}  // namespace burlix
