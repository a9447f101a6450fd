// The detection barrier behind the controller's barrier port.
#include "Burlix/controller/DetectionBarrierHandle.h"

#include <utility>

#include "Burlix/review/DetectionBarrier.h"

namespace burlix {

std::int64_t DetectionBarrierHandle::sent() const { return barrier_->sentCount(); }

void DetectionBarrierHandle::whenHandled(std::int64_t number, double timeout, std::function<void(bool)> done) {
    barrier_->whenHandled(number, timeout, std::move(done));
}

}  // namespace burlix
