// Speed of the trigger log: encoding one event line (goal under 5 µs), appending one to the
// outbox file (under 50 µs), loading an outbox of 100,000 lines (under 150 ms), sending 12,000
// lines to a loopback service in three batches (under 300 ms) and queueing a detection history of
// 60,000 records (under 1.5 s).
//
// The folders lie under $BURLIX_BENCH_DIR, else the system's temporary directory.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <latch>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Burlix/app/TriggerLogFeed.h"
#include "Burlix/review/DetectionHistory.h"
#include "BurlixCore/telemetry/TriggerLog.h"
#include "Platform/Dispatch.h"
#include "Platform/Files.h"
#include "Platform/Text.h"
#include "Platform/Uuid.h"
#include "bench/BenchFolder.h"
#include "tests/support/LoopbackHttpServer.h"

namespace burlix {
namespace {

using bench::BenchFolder;

TriggerLogEvent event() {
    TriggerLogEvent made;
    made.id = "6f1c2e9a-3b4d-4e5f-8a9b-0c1d2e3f4a5b";
    made.sound = "pop";
    made.onset = made.start = made.end = "2026-03-01T09:15:02.250Z";
    made.node = "0d6a3c1e-8f7b-4a8e-9c55-2b1f00c0ffee";
    made.clock = ClockOffset::placeholder();
    return made;
}

// A log on a manual queue (all work runs on the benchmark's thread when it drives the queue).
struct Log {
    explicit Log(const std::filesystem::path& file, const std::string& endpoint = "http://127.0.0.1:1/")
        : log(TriggerLog::Options{.file = file, .target = executor, .testEndpoint = endpoint, .testToken = "t"}) {}
    std::shared_ptr<ManualExecutor> executor = std::make_shared<ManualExecutor>();
    TriggerLog log;
};

void BM_EncodeOneLine(benchmark::State& state) {
    const TriggerLogEvent made = event();
    for (auto _ : state) benchmark::DoNotOptimize(made.encoded());
}
BENCHMARK(BM_EncodeOneLine);

void BM_AppendOneLine(benchmark::State& state) {
    BenchFolder folder("trigger-append");
    Log log(folder.path / "outbox.ndjson");
    for (auto _ : state) {
        log.log.append(event());
        log.executor->runUntilIdle();
    }
}
BENCHMARK(BM_AppendOneLine)->Iterations(20'000);

void BM_LoadAHundredThousandLines(benchmark::State& state) {
    BenchFolder folder("trigger-load");
    const auto file = folder.path / "outbox.ndjson";
    std::string lines;
    const std::string line = *event().encoded() + "\n";
    for (int index = 0; index < 100'000; ++index) lines += line;
    (void)replaceFileAtomically(file, lines);
    for (auto _ : state) {
        Log log(file);
        benchmark::DoNotOptimize(log.log.queuedLineCount());
    }
    state.SetLabel("100,000 lines");
}
BENCHMARK(BM_LoadAHundredThousandLines)->Unit(benchmark::kMillisecond);

void BM_SendTwelveThousandLines(benchmark::State& state) {
    BenchFolder folder("trigger-send");
    test::LoopbackHttpServer service(test::LoopbackHttpServer::RequestHandler([](const test::LoopbackHttpServer::Received& request) {
        if (request.target == "/burlix/clock") return test::LoopbackHttpServer::Reply{.status = 404};
        return test::LoopbackHttpServer::Reply{.body = "{}"};
    }));
    const auto file = folder.path / "outbox.ndjson";
    std::string lines;
    const std::string line = *event().encoded() + "\n";
    for (int index = 0; index < 12'000; ++index) lines += line;
    for (auto _ : state) {
        state.PauseTiming();
        (void)replaceFileAtomically(file, lines);
        auto pump = std::make_shared<ThreadExecutor>("bench.TriggerLog");
        auto log = std::make_unique<TriggerLog>(
            TriggerLog::Options{.file = file, .target = pump, .testEndpoint = service.url(), .testToken = "t"});
        state.ResumeTiming();
        std::latch done(1);
        log->upload([&](std::optional<TriggerLog::Counts>) { done.count_down(); });
        done.wait();
        state.PauseTiming();
        log.reset();
        pump.reset();
        state.ResumeTiming();
    }
    state.SetLabel("3 batches");
}
BENCHMARK(BM_SendTwelveThousandLines)->Unit(benchmark::kMillisecond);

void BM_QueueSixtyThousandHistoryRecords(benchmark::State& state) {
    BenchFolder folder("trigger-history");
    const auto days = folder.path / "Detections";
    std::filesystem::create_directories(days);
    for (int day = 0; day < 30; ++day) {
        std::ofstream out(days / fmt::format("2026-03-{:02}.ndjson", day + 1));
        for (int index = 0; index < 2'000; ++index) {
            DetectionHistory::Record record;
            record.detectionID = Uuid::random();
            record.sound = "pop";
            const double unix = 1772323200.0 + day * 86400.0 + index * 30.0;
            record.detectedAt = *dateFromUnixSeconds(unix);
            record.detectedAtSeconds = unix;
            record.confidence = 0.9f;
            record.power = 40;
            record.model = "standard";
            record.outcome = "kept";
            out << json::compact(record.toJSON(DetectionHistory::Record::DateForm::iso8601)).value() << "\n";
        }
    }
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove(folder.path / "outbox.ndjson");
        Log log(folder.path / "outbox.ndjson");
        state.ResumeTiming();
        log.log.queue().async([&] { TriggerLogFeed::queueHistoryOnce(log.log, days); });
        log.executor->runUntilIdle();
        state.PauseTiming();
        if (log.log.queuedLineCount() != 60'000) state.SkipWithError("not every record was queued");
        state.ResumeTiming();
    }
    state.SetLabel("60,000 records");
}
BENCHMARK(BM_QueueSixtyThousandHistoryRecords)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace burlix
