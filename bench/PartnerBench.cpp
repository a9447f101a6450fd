// Speed of the horse call's partner sequence: one advance over 100 noted calls, each with a
// report holding a partner on both sides (goal: 50 µs or less). Every advance re-qualifies the
// partners of all anchors, so this is the sequence's costliest regular step.
// Speed of the partner tally's journal handler with a probe log of 10,000 lines (goal: 100 ms or
// less): every event reads and checks the whole log, then appends its line.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "Burlix/controller/PartnerSequence.h"
#include "Burlix/controller/PartnerShadowTally.h"
#include "Platform/Uuid.h"
#include "bench/BenchFolder.h"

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

void BM_TallyApplyWithTenThousandProbeLines(benchmark::State& state) {
    bench::BenchFolder folder("partner-tally");
    const std::string probe =
        R"({"at":"2026-03-01T10:00:00Z","comparison":"independent","gate":80,"liveRule":"baseline",)"
        R"("outcome":"both","settings":{"minScore":0.5},"shadowRule":"lookback"})";
    // Lines as the handler writes them, each with its intent.
    std::string log;
    for (int line = 0; line < 10'000; ++line) {
        log += probe.substr(0, probe.size() - 1) + R"(,"intentID":")" + Uuid::random().uuidString() + "\"}\n";
    }
    const std::string payload = PartnerShadowTally::JournalEvent{"2026-03-01", "both", "baseline", probe}.encoded();
    for (auto _ : state) {
        state.PauseTiming();
        {
            // The log lies on disk as earlier events left it: durable, so that the event measured
            // pays only for its own writes.
            FILE* file = std::fopen((folder.path / PartnerShadowTally::probesFile).c_str(), "w");
            std::fwrite(log.data(), 1, log.size(), file);
            std::fflush(file);
            ::fsync(::fileno(file));
            std::fclose(file);
        }
        state.ResumeTiming();
        benchmark::DoNotOptimize(PartnerShadowTally::applyJournalEvent(Uuid::random(), payload, folder.path));
    }
}
BENCHMARK(BM_TallyApplyWithTenThousandProbeLines)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace burlix
