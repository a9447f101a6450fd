// A published assignment with its change counter and no effect: the cost every counted
// property pays on each change (goal: well under 100 ns).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "BurlixCore/telemetry/CPULedger.h"
#include "BurlixCore/telemetry/CPULedgerPublications.h"
#include "Platform/Published.h"
#include "bench/BenchController.h"

namespace burlix {
namespace {

void BM_CountedPublishedAssignment(benchmark::State& state) {
    CPULedger ledger(0.0);
    CPULedgerPublications publications(ledger);
    Published<int> value(0, "Bench.value", publications);
    int next = 0;
    for (auto _ : state) {
        value.set(++next);
        benchmark::DoNotOptimize(value.value());
    }
}
BENCHMARK(BM_CountedPublishedAssignment);

void BM_CountedPublishedStringAssignment(benchmark::State& state) {
    CPULedger ledger(0.0);
    CPULedgerPublications publications(ledger);
    Published<std::string> value("", "Bench.status", publications);
    const std::string text = "Recording all pops — native Roviro clicks";
    for (auto _ : state) {
        value.set(text);
        benchmark::DoNotOptimize(value.value());
    }
}
BENCHMARK(BM_CountedPublishedStringAssignment);

// The same on the controller itself, built with the real pop policy, bridge and alert: a
// property whose assignment has no effect (`detectionCount`) and one whose effect compares and
// stops (`partnerLookbackLive` set to its own value).
using bench::BenchController;

void BM_ControllerAssignmentWithoutEffect(benchmark::State& state) {
    BenchController bench;
    std::int64_t next = 0;
    for (auto _ : state) {
        bench.controller->detectionCount.set(++next);
        benchmark::DoNotOptimize(bench.controller->detectionCount.value());
    }
}
BENCHMARK(BM_ControllerAssignmentWithoutEffect);

void BM_ControllerUnchangedComparingAssignment(benchmark::State& state) {
    BenchController bench;
    const bool live = *bench.controller->partnerLookbackLive;
    for (auto _ : state) {
        bench.controller->partnerLookbackLive.set(live);
        benchmark::DoNotOptimize(bench.controller->partnerLookbackLive.value());
    }
}
BENCHMARK(BM_ControllerUnchangedComparingAssignment);

}  // namespace
}  // namespace burlix
