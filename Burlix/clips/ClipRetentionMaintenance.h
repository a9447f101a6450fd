#pragma once
// ClipRetentionMaintenance: runs the recovery-copy maintenance at once when started and then
// every hour, on a serial queue of its own ("<bundle identifier>.clip-retention"), so that runs
// never overlap. Any thread may start or stop it.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "Platform/Dispatch.h"

namespace burlix {

class ClipRetentionMaintenance {
public:
    // `target`: where the queue runs (tests pass a manual executor); none: a thread of its own.
    ClipRetentionMaintenance(double interval, std::function<void()> maintenance,
                             std::shared_ptr<Executor> target = nullptr);
    ~ClipRetentionMaintenance();
    ClipRetentionMaintenance(const ClipRetentionMaintenance&) = delete;
    ClipRetentionMaintenance& operator=(const ClipRetentionMaintenance&) = delete;

    // Interval 3600 s, running `ClipMetadataRecovery::maintain`.
    static ClipRetentionMaintenance& shared();

    // Starts the timer (first run now) unless it runs already.
    void start();
    void stop();

private:
    SerialQueue queue_;
    std::mutex lock_;
    double interval_;
    std::function<void()> maintenance_;
    std::unique_ptr<Timer> timer_;
};

}  // namespace burlix
