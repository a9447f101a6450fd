#pragma once
// MainThreadWatch: notices when the main actor stops answering for more than a quarter of a
// second. A timer on the watch's own queue sends a probe to the main actor every 0.05 s; the time
// the probe waits to run is the main thread's delay. No new probe leaves while one is in flight,
// so a main thread blocked for seconds yields one stall with the whole delay. Heavy main-thread
// work brackets itself with labelled sections (`begin` … `end`), so a stall names the work that
// overlapped it. Each stall is logged, appended as one JSON line to
// Application Support/Burlix/main-stalls.ndjson, and the newest 50 are kept for the control
// socket's "stalls" command.
//
// Threads: the watch queue (timer, beat, record), the main actor (probe, begin, end) and any
// reader of `recent`. `lock_` guards sections_, stalls_, pendingSince_ and nextID_; it is held
// only for list edits and copies, never while logging or writing the file.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "BurlixCore/telemetry/WatchSection.h"
#include "Platform/Clock.h"
#include "Platform/Json.h"

namespace burlix {

class Executor;
class SerialQueue;
class Timer;

class MainThreadWatch final : public MainThreadSections, public std::enable_shared_from_this<MainThreadWatch> {
public:
    static constexpr double probeIntervalSeconds = 0.05;
    static constexpr double stallThresholdSeconds = 0.25;  // a delay must be greater
    static constexpr double sectionKeepSeconds = 3;
    static constexpr std::size_t keptStalls = 50;

    struct Section {
        std::int64_t id = 0;
        std::string label;
        double start = 0;            // uptime
        std::optional<double> end;   // none while running
    };

    struct SectionSpan {
        std::string label;
        std::optional<double> seconds;  // none while still running
        bool operator==(const SectionSpan&) const = default;
    };

    struct Stall {
        Clock::Date at;       // wall date the probe was sent (now minus the delay)
        double duration = 0;  // seconds the probe waited
        std::vector<SectionSpan> sections;

        // {"at": ISO 8601 UTC whole seconds, "ms": rounded, "sections": [{"label", "ms" or null}]}
        json::Value json() const;
        // "main thread stalled 412 ms · handleRoviroSound horse_call 380 ms, catchUp push (running)"
        std::string summary() const;
    };

    // The one watch, created on first use; never destroyed.
    static MainThreadWatch& shared();

    // `queue` runs the timer, beats and file writes (none: a serial queue of the watch's own);
    // probes go to the main actor. `stallFile` receives one JSON line per stall.
    static std::shared_ptr<MainThreadWatch> make(const Clock& clock, std::shared_ptr<Executor> queue,
                                                 std::filesystem::path stallFile);
    ~MainThreadWatch();
    MainThreadWatch(const MainThreadWatch&) = delete;
    MainThreadWatch& operator=(const MainThreadWatch&) = delete;

    // Starts the probe timer; a second call changes nothing.
    void start();
    // One timer firing: sends a probe to the main actor unless one is in flight or the main
    // thread waits for events (a probe would run at once: no stall, and a wakeup for nothing
    // twenty times a second all day). On the queue.
    void beat();
    // The main thread's event loop tells when it is about to wait for events (true) and when it
    // handles one (false). A loop that never tells counts as busy. Any thread; takes no lock.
    void noteMainWaiting(bool waiting) { mainWaiting_.store(waiting, std::memory_order_relaxed); }

    // Labelled sections, on the main actor. `label` is built under the lock after pruning.
    std::int64_t begin(const std::function<std::string()>& label) override;
    void end(std::int64_t id) override;
    // The sections overlapping [from, to] (uptimes), in the order they began.
    std::vector<SectionSpan> overlapping(double from, double to) const;

    // A copy of the kept stalls, oldest first. Any thread.
    std::vector<Stall> recent() const;

private:
    MainThreadWatch(const Clock& clock, std::shared_ptr<Executor> queue, std::filesystem::path stallFile);
    void probe(double sent);
    void record(const Stall& stall);

    const Clock& clock_;
    std::unique_ptr<SerialQueue> ownQueue_;  // when no queue was given
    std::shared_ptr<Executor> queue_;
    const std::filesystem::path stallFile_;

    mutable std::mutex lock_;
    std::vector<Section> sections_;     // guarded by lock_, in the order they began
    std::vector<Stall> stalls_;         // guarded by lock_, oldest first, at most 50
    std::optional<double> pendingSince_;  // guarded by lock_: uptime the probe in flight left
    std::int64_t nextID_ = 0;           // guarded by lock_

    std::atomic<bool> mainWaiting_{false};

    std::mutex timerLock_;
    std::unique_ptr<Timer> timer_;  // guarded by timerLock_
};

}  // namespace burlix
