#pragma once
// RecorderActivity: whether the separate Roviro recorder is recording now, and the intervals
// during which it recorded, on the uptime clock. Sounds heard while it records must not act; the
// controller's checks, the native worker's compound check and others read the same state.
//
// The recorder is asked twice a second with an HTTP GET of "/api/recording" under a base address
// (http://127.0.0.1:8765 by default); only a JSON object whose "active" is true and whose
// "paused" and "muted" are not true means recording. Anything else (no answer within 0.4 s, an
// error, another body) means not recording; nothing is logged.
//
// Threads: `lock` guards `state`; every reader and writer holds it only for the read or update.
// The poll timer runs on a utility queue of its own; replies are applied on that queue in the
// order they complete.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace burlix {

class Executor;
class SerialQueue;
class Timer;
namespace Http {
class Session;
}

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

    static constexpr std::string_view defaultBaseAddress = "http://127.0.0.1:8765";
    static constexpr double pollSeconds = 0.5;
    static constexpr double timeoutSeconds = 0.4;

    static RecorderActivity& shared();

    RecorderActivity();
    // Stops polling; replies still under way are dropped.
    ~RecorderActivity();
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

    // Starts polling `baseAddress` + "/api/recording" every 0.5 s, the first request now; later
    // calls do nothing. `target`: where the timer and replies run (null: a queue of its own).
    void start(std::string baseAddress = std::string(defaultBaseAddress), std::shared_ptr<Executor> target = nullptr);

    // Whether a reply body means recording: a JSON object with "active" true and neither "paused"
    // nor "muted" true (values that are not Booleans count as not true).
    static bool isRecording(std::string_view body);

    mutable std::mutex lock;
    State state;  // guarded by lock

private:
    void poll();

    std::mutex startLock_;
    std::string url_;                        // set once by start
    std::unique_ptr<SerialQueue> queue_;     // guarded by startLock_ until started
    std::unique_ptr<Http::Session> session_;
    std::unique_ptr<Timer> timer_;
};

}  // namespace burlix
