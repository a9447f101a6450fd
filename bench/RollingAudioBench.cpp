// The clip pipeline's rolling buffer (8.35 s of 44.1 kHz audio): appending one 10 ms block (441
// samples) to a full buffer (goal: under 1 µs, the block's own copy and no more; shifting the
// whole buffer instead cost about 100 µs), and cutting a pop's 1.25 s capture that crosses the
// ring's end (goal: under 100 µs).
#include <benchmark/benchmark.h>

#include <vector>

#include "Burlix/clips/PopAudioPipeline.h"
#include "Burlix/clips/RollingAudio.h"

namespace burlix {
namespace {

void BM_RollingAudioAppendBlockWhenFull(benchmark::State& state) {
    RollingAudio ring(PopAudioPipeline::rollingCapacity);
    std::vector<float> block(441, 0.001f);
    while (ring.size() < ring.capacity()) ring.append(block);
    for (auto _ : state) {
        ring.append(block);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(block.size()));
}
BENCHMARK(BM_RollingAudioAppendBlockWhenFull);

void BM_RollingAudioCutAcrossTheWrap(benchmark::State& state) {
    RollingAudio ring(PopAudioPipeline::rollingCapacity);
    std::vector<float> block(441, 0.001f);
    // Half a buffer past full: the ring's end lies mid-buffer.
    while (ring.size() < ring.capacity()) ring.append(block);
    for (int i = 0; i < 417; ++i) ring.append(block);
    const std::size_t length = 55'125;  // 1.25 s
    const std::size_t from = ring.size() / 2 - length / 2;
    for (auto _ : state) {
        auto samples = ring.slice(from, from + length);
        benchmark::DoNotOptimize(samples.data());
    }
}
BENCHMARK(BM_RollingAudioCutAcrossTheWrap);

}  // namespace
}  // namespace burlix
