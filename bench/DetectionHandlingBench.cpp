// Main-actor time of one counted sound, from `handleRoviroSound` to its action's dispatch with
// a performer that does nothing: the ordered checks, the card offer, the record with its log
// line, the status line and the admitted action task (goal: at most 50 µs per detection).
#include <benchmark/benchmark.h>

#include <cstdint>

#include "bench/DetectionFixture.h"

namespace burlix {
namespace {

void BM_CountedSoundToActionDispatch(benchmark::State& state) {
    bench::DetectionFixture fixture;
    fixture.build();
    double at = 1000;
    for (auto _ : state) {
        fixture.hearCluck(at);
        fixture.main->runUntilIdle();  // the admitted action task
        at += 0.5;
    }
    if (fixture.performer.performed != std::int64_t(state.iterations())) state.SkipWithError("an action did not run");
}
BENCHMARK(BM_CountedSoundToActionDispatch);

}  // namespace
}  // namespace burlix
