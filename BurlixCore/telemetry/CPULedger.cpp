#include "BurlixCore/telemetry/CPULedger.h"

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <span>
#include <sstream>

#include <nlohmann/json.hpp>

#include "BurlixCore/support/TestRun.h"
#include "Platform/Clock.h"
#include "Platform/Digest.h"
#include "Platform/Files.h"
#include "Platform/Log.h"

namespace burlix {

namespace {


bool onMainThread() { return gettid() == getpid(); }

[[noreturn]] void fatal(const char* message) {
    std::fprintf(stderr, "[Burlix] CPU ledger: %s\n", message);
    std::abort();
}

// Whether the last write of the statistics was refused for want of room. A full disk refuses
// every write, once a minute, until room returns: that is no fault of the write, and is said once
// when it begins and once when a write lands again.
std::atomic<bool> refusedForRoom{false};

}  // namespace

std::uint64_t CPULedger::threadCPUNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(now.tv_nsec);
}

std::uint64_t CPULedger::processCPU() {
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
    const auto seconds = static_cast<std::uint64_t>(usage.ru_utime.tv_sec) + static_cast<std::uint64_t>(usage.ru_stime.tv_sec);
    const auto micros = static_cast<std::uint64_t>(usage.ru_utime.tv_usec) + static_cast<std::uint64_t>(usage.ru_stime.tv_usec);
    return seconds * 1'000'000'000ULL + micros * 1'000ULL;
}

CPULedger::CPULedger(double now, ThreadClock clock, ProcessClock processClock, const Clock& time)
    : clock_(clock), beganAt_(now), processClock_(processClock), time_(time) {
    if (pthread_key_create(&threadKey_, nullptr) != 0) fatal("no thread-specific key");
    samples_.push_back(launchSample());
}

CPULedger::~CPULedger() { pthread_key_delete(threadKey_); }

CPULedger& CPULedger::shared() {
    // Never destroyed: threads may close scopes while the process exits.
    static CPULedger* ledger = new CPULedger(processLaunchUptime());
    return *ledger;
}

CPULedger::ThreadState& CPULedger::threadState() {
    if (auto* state = static_cast<ThreadState*>(pthread_getspecific(threadKey_))) return *state;
    auto created = std::make_unique<ThreadState>();
    ThreadState* state = created.get();
    {
        std::lock_guard lock(registryLock_);
        threadStates_.push_back(std::move(created));
    }
    pthread_setspecific(threadKey_, state);
    return *state;
}

void CPULedger::checkpoint(ThreadState& state) {
    const std::uint64_t now = clock_();
    BucketCounter* charged = state.active != nullptr ? state.active : state.ui;
    // The thread CPU clock never runs backwards on one thread; a replaced clock might, and a
    // negative span must not wrap into an enormous charge.
    if (charged != nullptr && now > state.last) charged->cpu.fetch_add(now - state.last, std::memory_order_relaxed);
    state.last = now;
}

CPULedger::BucketCounter* CPULedger::resolve(Bucket bucket) const {
    if (bucket.counter != nullptr) return bucket.counter;
    if (bucket.index < 0 || bucket.index >= fixedBucketCount) fatal("bucket index out of range");
    return const_cast<BucketCounter*>(&counters_[static_cast<std::size_t>(bucket.index)]);
}

CPULedger::Token CPULedger::enter(Bucket bucket) {
    ThreadState& state = threadState();
    checkpoint(state);
    BucketCounter* previous = state.active;
    state.active = resolve(bucket);
    return Token{&state, state.active, previous};
}

void CPULedger::leave(const Token& token) {
    checkpoint(*token.state);
    token.state->active = token.previous;
    token.bucket->calls.add(1);
}

std::string CPULedger::shadowBucketName(std::string_view identity) {
    const auto digest = Digest::sha256(std::span(reinterpret_cast<const std::uint8_t*>(identity.data()), identity.size()));
    return "shadow." + Digest::hex(std::span(digest).first(12));
}

CPULedger::Bucket CPULedger::shadowBucket(std::string_view identity) {
    const std::string name = shadowBucketName(identity);
    std::lock_guard lock(registryLock_);
    auto& slot = shadows_[name];
    if (!slot) slot = std::make_unique<BucketCounter>();
    return Bucket{0, slot.get()};
}

CPULedger::Counter& CPULedger::publisher(std::string_view name) {
    std::lock_guard lock(registryLock_);
    auto found = publishers_.find(name);
    if (found == publishers_.end()) found = publishers_.emplace(std::string(name), std::make_unique<Counter>()).first;
    return *found->second;
}

void CPULedger::recordMainRunLoopActivity(RunLoopActivity activity) {
    if (!onMainThread()) fatal("main loop activity recorded off the main thread");
    uiObserverCalls_.add(1);
    ThreadState& state = threadState();
    checkpoint(state);
    bool countsPass = true;
    switch (activity) {
        case RunLoopActivity::entry:
            ++runLoopDepth_;
            break;
        case RunLoopActivity::beforeWaiting:
            state.ui = nullptr;
            return;
        case RunLoopActivity::exit:
            if (runLoopDepth_ <= 1) {
                runLoopDepth_ = 0;
                state.ui = nullptr;
                return;
            }
            // Leaving a nested loop: the outer pass goes on, busy.
            --runLoopDepth_;
            countsPass = false;
            break;
        default:
            break;
    }
    if (countsPass && state.ui == nullptr) uiPasses_.add(1);
    state.ui = resolve(ui);
}

std::uint64_t CPULedger::calibrate(std::int64_t iterations) {
    if (iterations < 0) fatal("negative calibration count");
    const auto divisor = static_cast<std::uint64_t>(std::max<std::int64_t>(iterations, 1));
    CPULedger scratch(time_.uptime(), clock_, processClock_, time_);
    // The first scope creates this thread's scratch state outside the timing.
    scratch.leave(scratch.enter(ledger));
    const std::uint64_t t0 = clock_();
    for (std::int64_t i = 0; i < iterations; ++i) scratch.leave(scratch.enter(ledger));
    const std::uint64_t t1 = clock_();
    const std::uint64_t scopesCPU = t1 > t0 ? t1 - t0 : 0;
    overheadNanoseconds_.store(scopesCPU / divisor, std::memory_order_relaxed);
    calibrationCPU_.store(scopesCPU, std::memory_order_relaxed);

    Counter counter;
    const std::uint64_t t2 = clock_();
    for (std::int64_t i = 0; i < iterations; ++i) counter.add(1);
    const std::uint64_t t3 = clock_();
    publisherNanoseconds_.store((t3 > t2 ? t3 - t2 : 0) / divisor, std::memory_order_relaxed);
    return overheadNanoseconds_.load(std::memory_order_relaxed);
}

double CPULedger::processLaunchUptime() {
    const Clock& clock = Clock::system();
    const double uptime = clock.uptime();
    // Field 22 of /proc/self/stat: start time in clock ticks after boot. Boot time keeps running
    // while the computer sleeps, so the age is taken on that clock and subtracted from uptime.
    std::ifstream stat("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name (field 2) is in parentheses and may hold spaces: start after the last ')'.
    const auto close = text.rfind(')');
    const long ticksPerSecond = sysconf(_SC_CLK_TCK);
    if (close == std::string::npos || ticksPerSecond <= 0) return uptime;
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    unsigned long long startTicks = 0;
    // After ')' come fields 3, 4, ...: the start time is the 20th of them.
    for (int number = 3; number <= 22; ++number) {
        if (!(fields >> field)) return uptime;
        if (number == 22) {
            char* end = nullptr;
            startTicks = std::strtoull(field.c_str(), &end, 10);
            if (end == field.c_str() || *end != '\0') return uptime;
        }
    }
    const double start = static_cast<double>(startTicks) / static_cast<double>(ticksPerSecond);
    // The boot-time clock runs ahead of uptime by the time the computer slept. That offset comes
    // from two readings side by side, taken after the file was read: with the read between them
    // it would be off by as long as the read took, tens of milliseconds on a busy machine. Of a
    // few pairs the one read closest together wins: the later uptime reading only shrinks the
    // offset, so that is the largest.
    double asleep = -std::numeric_limits<double>::infinity();
    double now = uptime;
    for (int pair = 0; pair < 3; ++pair) {
        const double boot = clock.continuous();
        now = clock.uptime();
        asleep = std::max(asleep, boot - now);
    }
    return std::min(now, start - asleep);
}

CPULedger::Totals CPULedger::totals(Bucket bucket) const {
    const BucketCounter* counter = resolve(bucket);
    return Totals{counter->cpu.load(std::memory_order_relaxed), counter->calls.load()};
}

std::map<std::string, CPULedger::Totals> CPULedger::shadowTotals() const {
    std::lock_guard lock(registryLock_);
    std::map<std::string, Totals> result;
    for (const auto& [name, counter] : shadows_) {
        result[name] = Totals{counter->cpu.load(std::memory_order_relaxed), counter->calls.load()};
    }
    return result;
}

std::map<std::string, std::uint64_t> CPULedger::publisherCounts() const {
    std::lock_guard lock(registryLock_);
    std::map<std::string, std::uint64_t> result;
    for (const auto& [name, counter] : publishers_) result[name] = counter->load();
    return result;
}

}  // namespace burlix

namespace burlix {

// --- sampling and reports ---

CPULedger::Sample CPULedger::launchSample() const {
    Sample launch;
    launch.time = beganAt_;
    return launch;
}

CPULedger::Sample CPULedger::sample() {
    std::map<std::string, BucketCounter*> shadows;
    std::map<std::string, Counter*> publishers;
    {
        std::lock_guard lock(registryLock_);
        for (const auto& [name, counter] : shadows_) shadows.emplace(name, counter.get());
        for (const auto& [name, counter] : publishers_) publishers.emplace(name, counter.get());
    }
    Sample result;
    for (int index = 0; index < fixedBucketCount; ++index) {
        const BucketCounter& counter = counters_[static_cast<std::size_t>(index)];
        result.cpu[std::string(fixedBucketNames[static_cast<std::size_t>(index)])] =
            counter.cpu.load(std::memory_order_relaxed);
        result.calls += counter.calls.load();
    }
    for (const auto& [name, counter] : shadows) {
        result.cpu[name] = counter->cpu.load(std::memory_order_relaxed);
        result.calls += counter->calls.load();
    }
    result.time = time_.uptime();
    result.process = processClock_();
    for (const auto& [name, counter] : publishers) result.publishers[name] = counter->load();
    result.uiPasses = uiPasses_.load();
    result.warehouseOnlyWindows = warehouseOnlyWindows_.load();
    return result;
}

json::Value CPULedger::window(const Sample& a, const Sample& b, std::uint64_t overhead) {
    const double seconds = std::max(1e-6, b.time - a.time);
    const double scale = 100.0 / (seconds * 1e9);
    const std::uint64_t processDelta = b.process >= a.process ? b.process - a.process : 0;

    json::Value buckets = json::Value::object();
    std::uint64_t sum = 0;
    for (const auto& [name, later] : b.cpu) {
        const auto earlier = a.cpu.find(name);
        std::uint64_t delta = later;
        if (earlier != a.cpu.end()) delta = earlier->second <= later ? later - earlier->second : 0;
        buckets[name] = static_cast<double>(delta) * scale;
        sum += delta;
    }
    buckets["other"] = (static_cast<double>(processDelta) - static_cast<double>(sum)) * scale;

    std::vector<std::pair<std::string, std::uint64_t>> changed;
    for (const auto& [name, later] : b.publishers) {
        const auto earlier = a.publishers.find(name);
        const std::uint64_t before = earlier == a.publishers.end() ? 0 : earlier->second;
        if (later > before) changed.emplace_back(name, later - before);
    }
    std::sort(changed.begin(), changed.end(), [](const auto& x, const auto& y) {
        return x.second != y.second ? x.second > y.second : x.first < y.first;
    });
    if (changed.size() > 20) changed.resize(20);
    json::Value top = json::Value::array();
    for (const auto& [name, delta] : changed) {
        top.push_back({{"property", name}, {"changes", delta}, {"perSecond", static_cast<double>(delta) / seconds}});
    }

    auto percentOf = [&](const char* name) {
        return buckets.contains(name) ? buckets[name].get<double>() : 0.0;
    };
    const std::uint64_t recorderOnly =
        b.warehouseOnlyWindows >= a.warehouseOnlyWindows ? b.warehouseOnlyWindows - a.warehouseOnlyWindows : 0;
    const std::uint64_t scopeCalls = b.calls >= a.calls ? b.calls - a.calls : 0;
    const std::uint64_t passes = b.uiPasses >= a.uiPasses ? b.uiPasses - a.uiPasses : 0;

    json::Value result = json::Value::object();
    result["seconds"] = seconds;
    result["processPercent"] = static_cast<double>(processDelta) * scale;
    result["buckets"] = std::move(buckets);
    result["warehouse"] = {
        {"inferencePercent", percentOf("warehouse.inference")},
        {"harvestPercent", percentOf("warehouse.harvest")},
        {"postsavePercent", percentOf("warehouse.postsave") + percentOf("warehouse.postsave.sounds") +
                                percentOf("warehouse.postsave.transcription") + percentOf("warehouse.postsave.sweep")},
        {"recorderOnlyWindows", recorderOnly},
        {"recorderOnlyWindowsPerSecond", static_cast<double>(recorderOnly) / seconds},
    };
    result["topPublishers"] = std::move(top);
    result["uiPassesPerSecond"] = static_cast<double>(passes) / seconds;
    result["scopeCalls"] = scopeCalls;
    result["estimatedScopeOverheadPercent"] = scale * static_cast<double>(overhead) * static_cast<double>(scopeCalls);
    return result;
}

json::Value CPULedger::report() {
    return measure(ledger, [this] {
        std::lock_guard lock(sampleLock_);
        const Sample now = sample();
        const Sample launch = launchSample();
        const std::uint64_t overhead = overheadNanoseconds();

        std::uint64_t publisherChanges = 0;
        for (const auto& [name, count] : now.publishers) publisherChanges += count;
        const std::uint64_t perChange = publisherNanoseconds();
        const auto diagnostics = now.cpu.find(std::string(fixedBucketNames[12]));
        const double measuredDiagnostics =
            diagnostics == now.cpu.end() ? 0.0 : static_cast<double>(diagnostics->second) / 1e9;
        const double estimatedScope = static_cast<double>(now.calls) * static_cast<double>(overhead) / 1e9;
        const double estimatedPublisher = static_cast<double>(perChange) * static_cast<double>(publisherChanges) / 1e9;
        const double estimatedWarehouse =
            static_cast<double>(perChange) * static_cast<double>(now.warehouseOnlyWindows) / 1e9;
        const double estimatedObserver =
            static_cast<double>(uiObserverCalls_.load()) * static_cast<double>(overhead) / 2e9;
        json::Value overheadReport = {
            {"nanosecondsPerBlock", overhead},
            {"scopeCalls", now.calls},
            {"publisherNanosecondsPerChange", perChange},
            {"publisherChanges", publisherChanges},
            {"measuredCalibrationCPUSeconds", static_cast<double>(calibrationCPU()) / 1e9},
            {"measuredDiagnosticsCPUSeconds", measuredDiagnostics},
            {"estimatedScopeCPUSeconds", estimatedScope},
            {"estimatedPublisherCPUSeconds", estimatedPublisher},
            {"estimatedWarehouseCounterCPUSeconds", estimatedWarehouse},
            {"estimatedObserverCPUSeconds", estimatedObserver},
            {"estimatedTotalCPUSeconds",
             measuredDiagnostics + estimatedScope + estimatedPublisher + estimatedWarehouse + estimatedObserver},
        };

        // The newest kept sample at least `span` seconds old; the launch sample when none is.
        auto baseFor = [&](double span) -> const Sample& {
            for (auto kept = samples_.rbegin(); kept != samples_.rend(); ++kept) {
                if (kept->time <= now.time - span) return *kept;
            }
            return launch;
        };
        json::Value result = json::Value::object();
        result["schemaVersion"] = 1;
        result["sampledAtUnixSeconds"] = unixSeconds(time_.now());
        result["windows"] = {
            {"10s", window(baseFor(10), now, overhead)},
            {"1m", window(baseFor(60), now, overhead)},
            {"sinceLaunch", window(launch, now, overhead)},
        };
        result["overhead"] = std::move(overheadReport);

        // Samples stay at least 0.9 s apart whoever asks; about a minute of them is kept, and
        // the oldest kept is the newest one older than a minute, so a one-minute base exists.
        const bool keep = samples_.empty() ? now.time >= 0.9 : now.time - samples_.back().time >= 0.9;
        if (keep) samples_.push_back(now);
        while (samples_.size() > 2 && samples_[1].time < now.time - 61) samples_.erase(samples_.begin());
        return result;
    });
}

std::vector<CPULedger::Sample> CPULedger::keptSamples() const {
    std::lock_guard lock(sampleLock_);
    return samples_;
}

const std::filesystem::path& CPULedger::statsPath() {
    static const std::filesystem::path path = TestRun::home() / ".local/share/burlix/cpu-stats.json";
    return path;
}

void CPULedger::writeStats(const json::Value& report, const std::filesystem::path& path) {
    const auto text = json::compact(report);
    if (!text) return;
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    int failure = error ? (error.value() != 0 ? error.value() : EIO) : 0;
    if (failure == 0) {
        if (auto written = replaceFileAtomically(path, *text, {}, 0600); !written) failure = written.error().code;
    }
    if (failure == ENOSPC || failure == EDQUOT) {
        if (!refusedForRoom.exchange(true)) Log::line("cpu-stats-write-refused", {{"reason", errnoName(failure)}});
    } else if (failure != 0) {
        Log::line("CPU stats write failed");
    } else if (refusedForRoom.exchange(false)) {
        Log::line("cpu-stats-written", {{"after", "refused"}});
    }
}

void CPULedger::tick() {
    measure(ledger, [this] {
        if (ticks_ == 0) calibrate(50'000);
        const json::Value built = report();
        if (ticks_ % 60 == 0) writeStats(built, statsPath());
        ++ticks_;
    });
}

}  // namespace burlix
