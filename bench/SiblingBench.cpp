// Sibling microphones (broadband clicks, as mouth noises are): aligning a 1 s clip with its sibling window (±0.3 s at 44.1 kHz), and the
// I/O thread's append of one 1,024-frame buffer to a 16 s ring, which must not allocate.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "Burlix/clips/MicSiblingAlignment.h"
#include "Burlix/clips/MicSiblingRing.h"

namespace {

// Allocations made by this thread, so that a benchmark can show that its loop makes none.
thread_local std::uint64_t allocationsOnThisThread = 0;

}  // namespace

// The replacements are a matched pair over malloc and free. GCC cannot see that they replace
// each other's defaults and takes free() on the pointer of an operator new for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    ++allocationsOnThisThread;
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
#pragma GCC diagnostic pop

namespace burlix {
namespace {

std::vector<float> noisyClicks(std::size_t count, std::uint32_t seed) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        seed = seed * 1664525u + 1013904223u;
        samples[i] = (float(seed >> 8) / 16777216.0f - 0.5f) * (0.05f + std::exp(-float(i % 5000) / 300.0f));
    }
    return samples;
}

void BM_SiblingAlignOneSecond(benchmark::State& state) {
    constexpr std::size_t margin = 13'230;
    const std::vector<float> clip = noisyClicks(44'100, 7);
    std::vector<float> sibling(clip.size() + 2 * margin, 0.0f);
    for (std::size_t i = 0; i < clip.size(); ++i) sibling[margin + 221 + i] = 0.5f * clip[i];
    for (auto _ : state) {
        auto result = MicSiblingAlignment::align(clip, sibling, margin, 44'100);
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_SiblingAlignOneSecond)->Unit(benchmark::kMillisecond);

void BM_SiblingRingAppend1024(benchmark::State& state) {
    MicSiblingRing ring(48'000, 16);
    const std::vector<float> buffer = noisyClicks(1024, 3);
    double end = 100;
    const std::uint64_t before = allocationsOnThisThread;
    for (auto _ : state) {
        end += 1024.0 / 48'000;
        ring.append(buffer, end);
    }
    state.counters["allocations"] = double(allocationsOnThisThread - before);
}
BENCHMARK(BM_SiblingRingAppend1024)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace burlix
