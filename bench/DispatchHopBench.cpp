// The hop every microphone buffer makes to each worker: a closure posted to an idle serial queue
// on its own thread, run there, and answered back the same way, so that both threads sleep
// between hops as the capture and its workers do. Counters: "cpu_us", the process's processor
// time per round trip (two hops; goal: under 40 µs), and "switches", the voluntary context
// switches per round trip (goal: 2, one sleep on each side; while the poster still held the
// queue's lock when it woke the worker, a hop often cost the worker a second sleep on that lock).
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
