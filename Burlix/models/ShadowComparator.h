#pragma once
// ShadowPairing and ShadowComparator: whether the live model and a shadow model heard the same
// sound at nearly the same moment. The two models run on separate workers, each at its own pace;
// the comparator takes the detections and progress reports of both, drops everything that
// belongs to an outdated configuration and hands each finished comparison to an outcome handler
// on a delivery queue.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Burlix/models/ShadowPairing.h"
#include "Platform/Uuid.h"

namespace burlix {

class Executor;

// Compares the live model's detections with one shadow model's for one generation at a time.
// Every public member may be called from any thread and returns at once: it takes a short step
// under `deliveryLock_` on the caller's thread (configure, suspend, reset) and continues on the
// serial pairing queue, so operations take effect in call order. Results reach the outcome
// handler on the delivery queue, in the order they were produced, and only while their
// generation is still accepted and no reset, suspension or other configuration cut them off.
class ShadowComparator : public std::enable_shared_from_this<ShadowComparator> {
public:
    using Side = ShadowPairing::Side;
    using Result = ShadowPairing::Result;
    using OutcomeHandler = std::function<void(const Result&)>;

    static constexpr double window = 0.15;      // seconds between two detections that pair
    static constexpr std::size_t maximumPending = 256;  // waiting events of both sides together

    // `queue` must run one closure at a time.
    static std::shared_ptr<ShadowComparator> make(std::shared_ptr<Executor> queue,
                                                   std::shared_ptr<Executor> deliveryQueue);
    ShadowComparator(const ShadowComparator&) = delete;
    ShadowComparator& operator=(const ShadowComparator&) = delete;

    // Starts or updates the comparison of `generation`, accepting detections from `since` on.
    // Sounds in `shadowSounds` or `shadowComponents` but not compared are reported at once when
    // the shadow hears them. Re-configuring the accepted generation keeps results in flight.
    void configure(bool active, std::set<std::string> compared, std::set<std::string> shadowSounds,
                   std::set<std::string> shadowComponents, Uuid generation, double since);
    void submit(Side side, std::string sound, double at, float confidence, Uuid generation,
                std::optional<double> completedAt = std::nullopt);
    // The side's worker has processed all audio through `through`.
    void advance(Side side, double through, Uuid generation);
    // Stops delivery for `generation` for good (until another generation is configured).
    void suspend(Uuid generation);
    // Forgets everything and cuts off delivery until the next configuration.
    void reset();
    void setOutcomeHandler(OutcomeHandler handler);

private:
    ShadowComparator(std::shared_ptr<Executor> queue, std::shared_ptr<Executor> deliveryQueue);

    // Whether `generation` is the accepted one. Input for any other is dropped on the caller's
    // thread: it could never be delivered, and with no shadow configured the live worker's
    // progress alone would wake the pairing queue a hundred times a second.
    bool accepts(const Uuid& generation);

    // Pairing queue only.
    void report(Result result, const Uuid& generation);
    void clearPending();

    const std::shared_ptr<Executor> queue_;
    const std::shared_ptr<Executor> deliveryQueue_;

    std::mutex deliveryLock_;
    std::optional<Uuid> acceptedGeneration_;   // guarded by deliveryLock_
    std::optional<Uuid> suspendedGeneration_;  // guarded by deliveryLock_
    Uuid deliveryEpoch_;                       // guarded by deliveryLock_
    OutcomeHandler outcomeHandler_;            // guarded by deliveryLock_

    // Pairing queue only.
    ShadowPairing pairing_{window};
    std::set<std::string> compared_;
    std::set<std::string> shadowSounds_;
    std::set<std::string> shadowComponents_;
    std::optional<Uuid> generation_;
    std::optional<Uuid> comparisonEpoch_;
    double since_;
    std::map<Side, double> progress_;
    bool active_ = false;
};

}  // namespace burlix
