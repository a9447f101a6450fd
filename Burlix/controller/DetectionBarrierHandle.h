#pragma once
// DetectionBarrierHandle: the detection barrier as the controller's lone-call rule waits on it.
// The native worker's detection callback numbers what it sends through the same barrier (the
// intake's barrier numbers), so a wait for `sent()` covers every detection already handed to the
// main actor. Shares the barrier's ownership.
//
// Threads: as the barrier's (any thread; `done` runs on any thread, a timeout on the main actor).
#include <cstdint>
#include <functional>
#include <memory>

#include "Burlix/controller/DetectionPorts.h"

namespace burlix {

class DetectionBarrier;

class DetectionBarrierHandle final : public DetectionBarrierPort {
public:
    explicit DetectionBarrierHandle(std::shared_ptr<DetectionBarrier> barrier) : barrier_(std::move(barrier)) {}

    std::int64_t sent() const override;
    void whenHandled(std::int64_t number, double timeout, std::function<void(bool)> done) override;

private:
    std::shared_ptr<DetectionBarrier> barrier_;
};

}  // namespace burlix
