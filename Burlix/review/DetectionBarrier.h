#pragma once
// DetectionBarrier: lets the main actor wait until every detection that the native worker has
// already handed to it has been handled.
//
// The worker numbers each detection as it sends it (`nextSequence`, 1, 2, 3, ...); the main actor
// notes each number once its handling is over, on every path (`noteHandled`), in any order. The
// barrier keeps a watermark over the contiguous run of handled numbers and calls waiters back once
// it reaches their target, or with false when their time runs out first. A lone call, for
// example, is only declared lone once the model has judged the audio after it and every
// detection sent so far has gone through the controller (`judgedWaiter`).
//
// Threads: every member may be called from any thread; one mutex guards the state. Callbacks
// always run after the mutex is released, so a callback may call into the barrier again. Timeouts
// run on the main actor, which must be installed when a waiter has to wait.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "Platform/Uuid.h"

namespace burlix {

class DetectionBarrier : public std::enable_shared_from_this<DetectionBarrier> {
public:
    using Done = std::function<void(bool)>;

    DetectionBarrier() = default;
    DetectionBarrier(const DetectionBarrier&) = delete;
    DetectionBarrier& operator=(const DetectionBarrier&) = delete;

    // The next detection's sequence number (the first is 1). The worker's detection callback takes
    // it just before it starts the main-actor work that handles the detection.
    std::int64_t nextSequence();
    // How many detections have been sent so far.
    std::int64_t sentCount() const;
    // The largest n such that every number from 1 to n has been noted as handled.
    std::int64_t handledThrough() const;

    // Notes that detection `sequence` has been handled. Waiters whose target the watermark now
    // reaches are called with true, in the order they waited, on the calling thread. A number
    // that was never sent (below 1 or above `sentCount`) or is already at or below the watermark
    // is ignored, so the set of numbers handled early stays bounded by the numbers in flight.
    void noteHandled(std::int64_t sequence);

    // Calls `done(true)` once every number up to `target` has been handled (at once, before
    // returning, when that is already so), or `done(false)` when `timeoutSeconds` pass first on the
    // main actor's clock. `done` is called exactly once.
    void whenHandled(std::int64_t target, double timeoutSeconds, Done done);

    // The worker's report that the model has judged the audio through a time: (through, timeout,
    // done). `NativeRoviroProcessingWorker::whenJudged` has this shape.
    using JudgedReport = std::function<void(double through, double timeoutSeconds, Done done)>;
    // What waits until the model has judged the audio through `through` and afterwards every
    // detection sent up to that moment has been handled (within 1 s): `done(true)` only when both
    // came about, false when the judgement or the barrier timed out. The controller keeps one as
    // its `waitUntilJudged`.
    using JudgedWaiter = std::function<void(double through, double timeoutSeconds, Done done)>;
    static JudgedWaiter judgedWaiter(JudgedReport judged, std::shared_ptr<DetectionBarrier> barrier);

    // How long `judgedWaiter` waits for the barrier once the model has judged, in seconds.
    static constexpr double handledTimeoutSeconds = 1.0;

private:
    struct Waiter {
        Uuid id;
        std::int64_t target = 0;
        Done done;
    };

    void timeOut(const Uuid& id);

    mutable std::mutex lock_;
    std::int64_t sent_ = 0;            // guarded by lock_
    std::int64_t handledThrough_ = 0;  // guarded by lock_
    std::set<std::int64_t> doneEarly_;  // guarded by lock_; all in (handledThrough_ + 1, sent_]
    std::vector<Waiter> waiters_;       // guarded by lock_; in the order they began to wait
};

}  // namespace burlix
