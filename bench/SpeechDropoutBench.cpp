// Speed of the speech dropout records: a history apply onto a day file of 10,000 lines (goal under
// 100 ms, syncs included) and `dropout` over 50 noted events (goal under 20 µs; the journal
// writes afterwards, on its own queue).
//
// The folders lie under $BURLIX_BENCH_DIR, else the system's temporary directory: put it on the
// disk being measured (a tmpfs makes every sync free).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "bench/BenchFolder.h"
#include "Burlix/clips/SpeechDropoutJournal.h"
#include "Burlix/clips/ModelUsageRecords.h"
#include "Burlix/persistence/PersistenceJournal.h"

namespace burlix {
namespace {

namespace fs = std::filesystem;
using bench::BenchFolder;

void SpeechDropoutHistoryApplyOntoTenThousandLines(benchmark::State& state) {
    BenchFolder folder("speech-dropout-history");
    PersistenceJournal journal(folder.path / "Journal", PersistenceJournal::sharedMaximumBytes, false);
    const fs::path directory = folder.path / "Speech Dropouts";
    fs::create_directories(directory);
    SpeechDropoutMarks::LogLine line;
    line.at = Clock::system().now();
    line.info.gapSeconds = 0.09;
    const fs::path dayFile = directory / (ModelUsageDay::dayString(line.at) + ".ndjson");
    std::string base;
    for (int index = 0; index < 10'000; ++index) {
        base += nlohmann::json{{"at", "2026-03-01T12:00:00Z"}, {"journalIntentID", Uuid::random().uuidString()},
                               {"events", nlohmann::json::array()}}
                    .dump();
        base += '\n';
    }
    const std::string payload = *json::compact(line.toJSON());
    for (auto _ : state) {
        state.PauseTiming();
        std::ofstream(dayFile, std::ios::trunc) << base;
        state.ResumeTiming();
        benchmark::DoNotOptimize(
            SpeechDropoutJournal::applyHistory(Uuid::random(), payload, journal, directory, folder.path / "State"));
    }
}
BENCHMARK(SpeechDropoutHistoryApplyOntoTenThousandLines)->Unit(benchmark::kMillisecond);

void SpeechDropoutOverFiftyEvents(benchmark::State& state) {
    SpeechDropoutMarks marks([](const fs::path&, const SpeechDropoutMarks::Mark&) {},
                             [](const SpeechDropoutMarks::LogLine& line) { benchmark::DoNotOptimize(line.events.size()); });
    for (int index = 0; index < 50; ++index) {
        const double at = 1000.0 + index * 0.01;
        const auto id = marks.note("pop", DropoutMarks::Kind::fired, at, Uuid::random());
        if (index % 2 == 0 && id) marks.saved(*id, std::nullopt);
    }
    RoviroSpeechDropout dropout;
    dropout.speechProbability = 0.3f;
    const Clock::Date at = Clock::system().now();
    for (auto _ : state) marks.dropout(dropout, 1000.0, 1000.5, at, false);
}
BENCHMARK(SpeechDropoutOverFiftyEvents)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace burlix
