// A published assignment with its change counter and no effect: the cost every counted
// property pays on each change (goal: well under 100 ns).
#include <benchmark/benchmark.h>

#include <string>

#include "Burlix/app/CPULedger.h"
#include "Burlix/app/CPULedgerPublications.h"
#include "Platform/Published.h"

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

}  // namespace
}  // namespace burlix
