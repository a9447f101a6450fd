#pragma once
// The CPU ledger: where the application's CPU time goes.
//
// Every thread charges its own thread CPU time (CLOCK_THREAD_CPUTIME_ID) to named buckets by
// wrapping work in scopes (`measure`, or `enter`/`leave`). Charging is exclusive: an inner
// scope's time goes to the inner bucket only, so buckets never count the same time twice. On the
// main thread, unscoped time while the main loop is busy goes to the "ui" bucket. Besides CPU
// time the ledger counts changes of published properties (`publisher`), busy passes of the main
// loop and the audio windows spent on warehouse work only.
//
// One process-wide ledger, `shared()`, created on first use. Only calibration makes others.
// A scope costs one thread-specific lookup, two thread-CPU clock reads and at most three atomic
// adds after a thread's first scope: no lock, no allocation.
#include <pthread.h>

#include <array>
#include <filesystem>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/Clock.h"
#include "Platform/Json.h"

namespace burlix {


class CPULedger {
public:
    // A counter that only grows; shared by reference, safe from any thread.
    class Counter {
    public:
        void add(std::uint64_t amount = 1) noexcept { value_.fetch_add(amount, std::memory_order_relaxed); }
        std::uint64_t load() const noexcept { return value_.load(std::memory_order_relaxed); }

    private:
        std::atomic<std::uint64_t> value_{0};
    };

    // One bucket's totals: thread CPU nanoseconds charged, and scopes closed on it.
    class BucketCounter {
    public:
        std::atomic<std::uint64_t> cpu{0};
        Counter calls;
    };

    // What callers hold and pass around: a row of the fixed table, or (for shadow models) a
    // counter of its own, in which case `index` is ignored.
    struct Bucket {
        int index;
        BucketCounter* counter;
    };

    // The fixed buckets; the row order and names are those of every report.
    static constexpr int fixedBucketCount = 20;
    static constexpr std::array<std::string_view, fixedBucketCount> fixedBucketNames{
        "liveRecognizer", "legacyRecognizer", "echoRecognizer", "warehouse.inference",
        "siblingRecorders", "transcription", "journal", "clipSaving", "audioInput",
        "contextFeeds", "controlServer", "ui", "ledger", "warehouse.harvest",
        "warehouse.postsave", "warehouse.postsave.sounds", "warehouse.postsave.transcription",
        "warehouse.postsave.sweep", "trim", "quietBoost"};
    static constexpr Bucket liveRecognizer{0, nullptr};
    static constexpr Bucket legacyRecognizer{1, nullptr};
    static constexpr Bucket echoRecognizer{2, nullptr};
    static constexpr Bucket warehouseInference{3, nullptr};
    static constexpr Bucket siblingRecorders{4, nullptr};
    static constexpr Bucket transcription{5, nullptr};
    static constexpr Bucket journal{6, nullptr};
    static constexpr Bucket clipSaving{7, nullptr};
    static constexpr Bucket audioInput{8, nullptr};
    static constexpr Bucket contextFeeds{9, nullptr};
    static constexpr Bucket controlServer{10, nullptr};
    static constexpr Bucket ui{11, nullptr};
    static constexpr Bucket ledger{12, nullptr};
    static constexpr Bucket warehouseHarvest{13, nullptr};
    static constexpr Bucket warehousePostsave{14, nullptr};
    static constexpr Bucket warehousePostsaveSounds{15, nullptr};
    static constexpr Bucket warehousePostsaveTranscription{16, nullptr};
    static constexpr Bucket warehousePostsaveSweep{17, nullptr};
    static constexpr Bucket trim{18, nullptr};
    static constexpr Bucket quietBoost{19, nullptr};

    // Per-thread accounting state; touched only by its own thread.
    struct ThreadState {
        BucketCounter* active = nullptr;  // bucket of the innermost open scope
        BucketCounter* ui = nullptr;      // armed on the main thread while the main loop is busy
        std::uint64_t last = 0;           // thread-CPU reading at the last checkpoint
    };

    // One open scope; close it with `leave` on the thread that opened it.
    struct Token {
        ThreadState* state;
        BucketCounter* bucket;
        BucketCounter* previous;
    };

    // The main loop's activities, numbered as the observers report them.
    enum class RunLoopActivity : unsigned {
        entry = 1,
        beforeTimers = 2,
        beforeSources = 4,
        beforeWaiting = 32,
        afterWaiting = 64,
        exit = 128,
    };

    // The calling thread's CPU time in nanoseconds. Replaceable so tests can charge exact amounts.
    using ThreadClock = std::uint64_t (*)();
    static std::uint64_t threadCPUNanoseconds();

    // The whole process's CPU time (user plus system) in nanoseconds; 0 when it cannot be read.
    using ProcessClock = std::uint64_t (*)();
    static std::uint64_t processCPU();

    // `now`: the uptime (seconds) the ledger counts from. `clock` gives thread CPU time,
    // `processClock` the process's, `time` the uptime and wall dates of samples and reports.
    // Fails fatally (at launch) when no thread-specific key can be had.
    explicit CPULedger(double now, ThreadClock clock = &threadCPUNanoseconds,
                       ProcessClock processClock = &processCPU, const Clock& time = Clock::system());
    ~CPULedger();
    CPULedger(const CPULedger&) = delete;
    CPULedger& operator=(const CPULedger&) = delete;

    // The process-wide ledger, created on first use with `processLaunchUptime()`.
    static CPULedger& shared();

    // Runs `body` on the calling thread as one scope on `bucket`; its result (or exception)
    // passes through unchanged and the scope is closed either way.
    template <class Body>
    decltype(auto) measure(Bucket bucket, Body&& body) {
        struct Closer {
            CPULedger& ledger;
            Token token;
            ~Closer() { ledger.leave(token); }
        } closer{*this, enter(bucket)};
        return std::forward<Body>(body)();
    }

    // The two halves of a scope, for work whose start and end lie in different places. `leave`
    // must be called once, on the same thread, after every scope opened inside has been left.
    Token enter(Bucket bucket);
    void leave(const Token& token);

    // The bucket of a shadow model: "shadow." + the first 12 bytes of the SHA-256 of the
    // identity in lowercase hex; created on first use, the same counter for the same identity.
    Bucket shadowBucket(std::string_view identity);
    static std::string shadowBucketName(std::string_view identity);

    // The change counter of a published property, registered at 0 on first use.
    Counter& publisher(std::string_view name);

    // Called by the main loop's observers, on the main thread only (a call from another thread
    // stops the process): arms "ui" while the loop is busy and counts busy passes.
    void recordMainRunLoopActivity(RunLoopActivity activity);

    // Measures the cost of one empty scope (nanoseconds) over `iterations` scopes on a scratch
    // ledger and of one counter increment; stores both and the loop's CPU time. `iterations`
    // must not be negative (a programming error); 0 divides by 1.
    std::uint64_t calibrate(std::int64_t iterations);

    // Uptime (seconds, CLOCK_MONOTONIC) at which this process was launched; the present uptime
    // when the start time cannot be read.
    static double processLaunchUptime();

    // --- sampling and reports ---

    // Every bucket, counter and the process CPU time at one moment (read within microseconds;
    // not one instant).
    struct Sample {
        double time = 0;             // uptime, seconds
        std::uint64_t process = 0;   // process CPU, nanoseconds
        std::map<std::string, std::uint64_t> cpu;  // fixed and shadow buckets by name
        std::uint64_t calls = 0;     // scopes closed, all buckets
        std::map<std::string, std::uint64_t> publishers;
        std::uint64_t uiPasses = 0;
        std::uint64_t warehouseOnlyWindows = 0;
    };

    // One sampling step, once a second on the sampler's queue (the program's start-up runs the
    // timer; the ledger itself starts no thread): the first tick calibrates, every tick builds a
    // report, and ticks 0, 60, 120, ... write it to `statsPath()`. One tick at a time.
    void tick();

    // The report: {"schemaVersion", "sampledAtUnixSeconds", "windows" {"10s", "1m",
    // "sinceLaunch"}, "overhead"}. Takes a fresh sample and keeps it when it lies at least 0.9 s
    // after the newest kept one; keeps about a minute of samples. Any thread; reports are one at
    // a time (sampleLock_, then registryLock_ briefly). One scope on the "ledger" bucket.
    json::Value report();

    // The window object from sample `a` to the later sample `b`, with `overhead` nanoseconds per
    // scope.
    static json::Value window(const Sample& a, const Sample& b, std::uint64_t overhead);

    // Writes `report` as compact JSON with sorted keys, replacing `path` atomically and creating
    // its folder. Never throws; a failure logs "[Burlix] CPU stats write failed", except a
    // refusal for want of room (ENOSPC, EDQUOT): a stretch of those says "[Burlix]
    // cpu-stats-write-refused reason=ENOSPC" once, and "[Burlix] cpu-stats-written after=refused"
    // when a write lands again.
    static void writeStats(const json::Value& report, const std::filesystem::path& path);
    // The statistics file: home + ".local/share/burlix/cpu-stats.json".
    static const std::filesystem::path& statsPath();

    // The kept samples, oldest first (for tests).
    std::vector<Sample> keptSamples() const;

    // --- readings, for reports and tests ---
    struct Totals {
        std::uint64_t cpuNanoseconds = 0;
        std::uint64_t calls = 0;
    };
    Totals totals(Bucket bucket) const;
    // Shadow buckets by name, and publisher counters by name (copies of the present values).
    std::map<std::string, Totals> shadowTotals() const;
    std::map<std::string, std::uint64_t> publisherCounts() const;

    double beganAt() const { return beganAt_; }
    const Counter& uiPasses() const { return uiPasses_; }
    const Counter& uiObserverCalls() const { return uiObserverCalls_; }
    Counter& warehouseOnlyWindows() { return warehouseOnlyWindows_; }
    std::uint64_t overheadNanoseconds() const { return overheadNanoseconds_.load(std::memory_order_relaxed); }
    std::uint64_t publisherNanoseconds() const { return publisherNanoseconds_.load(std::memory_order_relaxed); }
    std::uint64_t calibrationCPU() const { return calibrationCPU_.load(std::memory_order_relaxed); }

private:
    Sample sample();
    Sample launchSample() const;

    ThreadState& threadState();
    void checkpoint(ThreadState& state);
    BucketCounter* resolve(Bucket bucket) const;

    std::array<BucketCounter, fixedBucketCount> counters_;
    ThreadClock clock_;

    mutable std::mutex registryLock_;
    // Guarded by registryLock_. Nodes and states are never removed, so their addresses are
    // stable for the ledger's life.
    std::map<std::string, std::unique_ptr<BucketCounter>, std::less<>> shadows_;
    std::map<std::string, std::unique_ptr<Counter>, std::less<>> publishers_;
    std::vector<std::unique_ptr<ThreadState>> threadStates_;

    pthread_key_t threadKey_{};
    double beganAt_;

    std::atomic<std::uint64_t> overheadNanoseconds_{0};
    std::atomic<std::uint64_t> publisherNanoseconds_{0};
    std::atomic<std::uint64_t> calibrationCPU_{0};

    int runLoopDepth_ = 0;  // main thread only
    Counter uiPasses_;
    Counter uiObserverCalls_;
    Counter warehouseOnlyWindows_;

    ProcessClock processClock_;
    const Clock& time_;
    mutable std::mutex sampleLock_;  // taken before registryLock_, never after
    std::vector<Sample> samples_;    // guarded by sampleLock_; oldest first

    // Ticks so far; touched only by `tick`, which runs one at a time.
    std::int64_t ticks_ = 0;
};

}  // namespace burlix
