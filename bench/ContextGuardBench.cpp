// Speed of the context guard on the pop road: one pop's suppression check with every activity
// holding its full 256 finished intervals and no reason to hold the pop, so every interval is
// scanned (goal: 5 µs or less). Measured two ways: the guard's own check (its lock and the
// decision on its state), and the costlier form that copies the whole state under the lock first.
#include <benchmark/benchmark.h>

#include <mutex>

#include "Burlix/guards/RoviroContextState.h"

namespace burlix {
namespace {

RoviroContextState fullState() {
    RoviroContextState full;
    for (int index = 0; index < 256; ++index) {
        const double at = 970.5 + index * 0.1;
        full.typing.add({at, at + 0.01}, 995.6);
        full.speech.add({at, at + 0.01}, 995.6);
        full.meeting.add({at, at + 0.01}, 995.6);
    }
    return full;
}

void BM_SuppressionUnderTheLock(benchmark::State& state) {
    const RoviroContextState full = fullState();
    std::mutex lock;
    for (auto _ : state) {
        std::lock_guard guard(lock);
        benchmark::DoNotOptimize(full.suppression(999.95, 1000));
    }
    state.counters["intervals"] = static_cast<double>(full.typing.intervals.size());
}
BENCHMARK(BM_SuppressionUnderTheLock);

void BM_SuppressionOnACopy(benchmark::State& state) {
    const RoviroContextState full = fullState();
    std::mutex lock;
    for (auto _ : state) {
        std::unique_lock guard(lock);
        const RoviroContextState copy = full;
        guard.unlock();
        benchmark::DoNotOptimize(copy.suppression(999.95, 1000));
    }
}
BENCHMARK(BM_SuppressionOnACopy);

}  // namespace
}  // namespace burlix
