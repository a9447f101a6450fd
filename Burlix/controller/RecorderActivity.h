#pragma once
// RecorderActivity: whether the separate Roviro recorder is recording now, and the intervals
// during which it recorded, on the uptime clock. Sounds heard while it records must not act; the
// controller's checks, the native worker's compound check and others read the same state.
//
// Threads: `lock` guards `state`; every reader and writer holds it only for the read or update.
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace burlix {

class RecorderActivity {
public:
    struct State {
        std::vector<std::pair<double, double>> intervals;  // finished recordings [start, end], oldest first
        std::optional<double> began;                       // start of the recording under way
        bool active = false;
        std::uint64_t generation = 0;  // +1 (wrapping) on every change of `active`
        double changedAt = 0;

        // Records an observation at uptime `at`; a non-finite time or an unchanged value changes
        // nothing. Becoming inactive closes [began, max(at, began)].
        void update(bool isActive, double at);
        // Recording at `at`: at or after an open `began`, or inside a finished interval (bounds
        // included, searched from the newest).
        bool isActive(double at) const;

        bool operator==(const State&) const = default;
    };

    static RecorderActivity& shared();

    RecorderActivity() = default;
    RecorderActivity(const RecorderActivity&) = delete;
    RecorderActivity& operator=(const RecorderActivity&) = delete;

    bool isActive(double at) const {
        std::lock_guard guard(lock);
        return state.isActive(at);
    }
    State snapshot() const {
        std::lock_guard guard(lock);
        return state;
    }

    mutable std::mutex lock;
    State state;  // guarded by lock
};

}  // namespace burlix
