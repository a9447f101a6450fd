// The hop every microphone buffer makes to each worker: a closure posted to an idle serial queue
// on its own thread and run there; the poster waits for its answer. Counters: "cpu_us", the
// process's processor time per round trip (goal: under 3 µs), and "switches", the voluntary
// context switches per round trip (goal: at most 1.1, the worker's own sleep between hops; the
// poster's short wait mostly spins). While the poster still held the queue's lock when it woke
// the worker, the worker went back to sleep on that lock: measured on 2026-12-13, 1.98 switches
// and 3.95 µs per round trip before, 1.00 and 2.22 µs after (medians of three runs).
#include <sys/resource.h>
#include <time.h>

#include <atomic>

#include <benchmark/benchmark.h>

#include "Platform/Dispatch.h"

namespace burlix {
namespace {

double processCPUSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

long voluntarySwitches() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw;
}

void BM_SerialQueueRoundTrip(benchmark::State& state) {
    SerialQueue worker("bench.hop-worker");
    std::atomic<int> answered{0};
    int expected = 0;
    const double cpuBefore = processCPUSeconds();
    const long switchesBefore = voluntarySwitches();
    for (auto _ : state) {
        ++expected;
        worker.async([&answered] {
            answered.fetch_add(1, std::memory_order_release);
            answered.notify_one();
        });
        for (int seen = answered.load(std::memory_order_acquire); seen != expected;
             seen = answered.load(std::memory_order_acquire)) {
            answered.wait(seen, std::memory_order_acquire);
        }
    }
    const double trips = double(state.iterations());
    state.counters["cpu_us"] = (processCPUSeconds() - cpuBefore) * 1e6 / trips;
    state.counters["switches"] = double(voluntarySwitches() - switchesBefore) / trips;
}
BENCHMARK(BM_SerialQueueRoundTrip)->UseRealTime();

}  // namespace
}  // namespace burlix
