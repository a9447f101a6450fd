#include "Burlix/app/CPULedger.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <span>
#include <sstream>

#include "Platform/Clock.h"
#include "Platform/Digest.h"

namespace burlix {

namespace {


bool onMainThread() { return gettid() == getpid(); }

[[noreturn]] void fatal(const char* message) {
    std::fprintf(stderr, "[Burlix] CPU ledger: %s\n", message);
    std::abort();
}

}  // namespace

std::uint64_t CPULedger::threadCPUNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(now.tv_nsec);
}

CPULedger::CPULedger(double now, ThreadClock clock) : clock_(clock), beganAt_(now) {
    if (pthread_key_create(&threadKey_, nullptr) != 0) fatal("no thread-specific key");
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
    CPULedger scratch(Clock::system().uptime(), clock_);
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
    const double uptime = Clock::system().uptime();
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
    const double age = std::max(0.0, Clock::system().continuous() - start);
    return uptime - age;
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
