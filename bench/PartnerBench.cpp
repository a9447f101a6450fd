// Speed of the horse call's partner sequence: one advance over 100 noted calls, each with a
// report holding a partner on both sides (goal: 50 µs or less). Every advance re-qualifies the
// partners of all anchors, so this is the sequence's costliest regular step.
#include <benchmark/benchmark.h>

#include "Burlix/controller/PartnerSequence.h"

namespace burlix {
namespace {

void BM_AdvanceOverHundredAnchors(benchmark::State& state) {
    PartnerSequence filled;
    RoviroSoundSettings settings;
    settings.requiredCalls = 2;
    PartnerLookback::Report report;
    report.gate = 100;
    report.before = PartnerLookback::Partner{-0.15, 0.9f, 100, true};
    report.after = PartnerLookback::Partner{0.15, 0.9f, 100, true};
    // Calls 0.09 s apart, all within the 10 s the sequence keeps.
    for (int index = 0; index < 100; ++index) {
        const double at = 1000 + index * 0.09;
        filled.noteCall(at);
        filled.noteReport(report, at);
    }
    const double through = 1000 + 100 * 0.09;
    for (auto _ : state) {
        state.PauseTiming();
        PartnerSequence sequence = filled;
        state.ResumeTiming();
        benchmark::DoNotOptimize(sequence.advance(through, settings, 1.0));
    }
}
BENCHMARK(BM_AdvanceOverHundredAnchors)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace burlix
