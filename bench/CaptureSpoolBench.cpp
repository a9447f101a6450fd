// Speed of the capture spool: what the audio path pays to hand a capture over (`begin` and
// `append` only count the admission and queue the work), how long after its acceptance a pop's
// capture is durable, how long a clicked pop's click waits for its first record written at once,
// one 4 s capture's whole life with every fsync (begin, ten appends, finalize, finish), all the
// spool work of one clicked pop, and the launch's recovery listing of 1,000 records.
//
// The spool folder lies under $BURLIX_BENCH_DIR, else the system's temporary directory: put it on
// the disk being measured (a tmpfs makes fsync free and the figures meaningless).
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Burlix/clips/CaptureSpool.h"
#include "Burlix/clips/PopProcessingWorker.h"
#include "Platform/Clock.h"
#include "Platform/Files.h"
#include "bench/BenchFolder.h"

namespace burlix {
namespace {

constexpr int sampleRate = 44'100;
constexpr std::size_t preTriggerSamples = 15'434;  // 0.35 s at 44.1 kHz

std::filesystem::path benchRoot() {
    const char* chosen = std::getenv("BURLIX_BENCH_DIR");
    const std::filesystem::path base = chosen != nullptr ? std::filesystem::path(chosen) : std::filesystem::temp_directory_path();
    return base / ("burlix-spool-bench-" + std::to_string(::getpid()));
}

// A fresh clips root with its spool folder, removed with its content when the object goes away.
struct BenchFolder {
    BenchFolder() { std::filesystem::remove_all(root); }
    ~BenchFolder() { std::filesystem::remove_all(root); }
    std::filesystem::path root = benchRoot();
    std::filesystem::path folder = CaptureSpool::folder(root);
};

std::vector<float> tone(std::size_t count) {
    std::vector<float> samples(count);
    for (std::size_t index = 0; index < count; ++index) samples[index] = static_cast<float>(index % 200) / 200.0f - 0.5f;
    return samples;
}

CaptureSpool::PayloadProvider archive() {
    return []() -> std::expected<std::string, ClipFileError> { return std::string(1500, 'a'); };
}

// One call on the caller's thread, measured around the call alone while the spool's queue works
// through the earlier calls, as it does behind the audio path. The iteration time is the calling
// thread's CPU time (what the audio path spends); the wall time, which on a busy machine also
// holds the time the thread waited for a processor, is reported as the counter "wall_us".
struct CallerTime {
    double cpuSeconds = 0;
    double wallSeconds = 0;
};

template <class Call>
CallerTime timedCall(Call&& call) {
    timespec cpuStart {};
    timespec cpuEnd {};
    const auto wallStart = std::chrono::steady_clock::now();
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpuStart);
    call();
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpuEnd);
    const auto wallEnd = std::chrono::steady_clock::now();
    return {static_cast<double>(cpuEnd.tv_sec - cpuStart.tv_sec) + static_cast<double>(cpuEnd.tv_nsec - cpuStart.tv_nsec) * 1e-9,
            std::chrono::duration<double>(wallEnd - wallStart).count()};
}

void record(benchmark::State& state, const CallerTime& time, double& wallTotal) {
    state.SetIterationTime(time.cpuSeconds);
    wallTotal += time.wallSeconds;
}

void reportWall(benchmark::State& state, double wallTotal) {
    state.counters["wall_us"] = benchmark::Counter(wallTotal * 1e6 / static_cast<double>(state.iterations()));
}

// The caller's side of `begin` with the pipeline's 0.35 s of pre-trigger audio. Every 32 calls the queued
// writes are waited for, outside the timing.
void BM_CaptureSpoolBeginOnCaller(benchmark::State& state) {
    BenchFolder bench;
    const std::vector<float> preTrigger = tone(static_cast<std::size_t>(state.range(0)));
    int queued = 0;
    double wall = 0;
    for (auto _ : state) {
        const Uuid id = Uuid::random();  // the capture already has its identifier
        record(state, timedCall([&] { CaptureSpool::begin(id, archive(), preTrigger, {}, bench.folder); }), wall);
        if (++queued == 32) {
            CaptureSpool::checkpoint();
            queued = 0;
        }
    }
    CaptureSpool::checkpoint();
    reportWall(state, wall);
}
BENCHMARK(BM_CaptureSpoolBeginOnCaller)->Arg(preTriggerSamples)->Arg(0)->UseManualTime()->Iterations(640)->Unit(benchmark::kMicrosecond);

// For comparison: a plain copy of the same pre-trigger audio into a new vector, the least any
// hand-over that keeps the pipeline's own samples can cost.
void BM_CaptureSpoolPreTriggerCopyBaseline(benchmark::State& state) {
    const std::vector<float> preTrigger = tone(preTriggerSamples);
    double wall = 0;
    for (auto _ : state) {
        std::vector<float> copy;
        record(state, timedCall([&] { copy.assign(preTrigger.begin(), preTrigger.end()); }), wall);
        benchmark::DoNotOptimize(copy.data());
    }
    reportWall(state, wall);
}
BENCHMARK(BM_CaptureSpoolPreTriggerCopyBaseline)->UseManualTime()->Iterations(640)->Unit(benchmark::kMicrosecond);

// The caller's side of `append` with one 512-sample buffer of post-trigger audio.
void BM_CaptureSpoolAppendOnCaller(benchmark::State& state) {
    BenchFolder bench;
    const Uuid id = Uuid::random();
    CaptureSpool::begin(id, archive(), tone(sampleRate / 2), {}, bench.folder);
    CaptureSpool::checkpoint();
    const std::vector<float> chunk = tone(512);
    std::int64_t offset = sampleRate / 2;
    int queued = 0;
    double wall = 0;
    for (auto _ : state) {
        record(state, timedCall([&] { CaptureSpool::append(id, chunk, offset, bench.folder); }), wall);
        offset += 512;
        if (++queued == 32) {
            CaptureSpool::checkpoint();
            queued = 0;
            if (offset > 4 * sampleRate) offset = sampleRate / 2;
        }
    }
    CaptureSpool::checkpoint();
    reportWall(state, wall);
}
BENCHMARK(BM_CaptureSpoolAppendOnCaller)->UseManualTime()->Iterations(2048)->Unit(benchmark::kMicrosecond);

// The window a kill can still hit after a pop's capture is accepted: from `begin` with the
// pipeline's 0.35 s of pre-trigger audio and a pop-sized archive until its record is durable
// (sample file and record written, synced and renamed, the folder synced), on an idle spool.
// The iteration time is that wall time (PauseTiming around the removal keeps it out).
void BM_CaptureSpoolAcceptedUntilRecordDurable(benchmark::State& state) {
    BenchFolder bench;
    const std::vector<float> preTrigger = tone(preTriggerSamples);
    for (auto _ : state) {
        const Uuid id = Uuid::random();
        const auto start = std::chrono::steady_clock::now();
        CaptureSpool::begin(id, archive(), preTrigger, {}, bench.folder);
        const std::int64_t left = CaptureSpool::checkpoint();
        const auto end = std::chrono::steady_clock::now();
        if (left != 0) {
            state.SkipWithError("the record did not reach the disk");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        state.PauseTiming();
        (void)CaptureSpool::finish(id, {}, bench.folder);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_CaptureSpoolAcceptedUntilRecordDurable)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

// What a clicked pop's click waits for: its capture's first record written on the clicking
// thread with plain writes (no sync), from the worker's copy of the heard audio: the 0.35 s
// before the trigger and the 40 ms the detection took, with the pop's archive. The iteration
// time is that wall time on the clicking thread (the record's removal is kept out of it).
void BM_CaptureSpoolClickWaitRecordAtOnce(benchmark::State& state) {
    BenchFolder bench;
    PopProcessingWorker::Environment environment;
    environment.save = [](PopProcessingWorker::Capture) {};
    auto worker = PopProcessingWorker::make(std::move(environment));
    PopProcessingWorker::Configuration configuration;
    configuration.inputSampleRate = sampleRate;
    configuration.nativeDetectionEnabled = false;
    configuration.hissDetectionEnabled = false;
    configuration.recordingsRoot = bench.root;
    worker->configure(std::move(configuration));
    // A second of audio in 10 ms buffers, ending now.
    const std::vector<float> buffer = tone(sampleRate / 100);
    const double start = Clock::system().uptime() - 1;
    for (int index = 1; index <= 100; ++index) worker->process(buffer, start + index / 100.0);
    worker->queue().sync([] {});
    const double trigger = start + 1 - 0.04;
    const std::filesystem::path folder = CaptureSpool::folder(bench.root);
    for (auto _ : state) {
        PopProcessingWorker::CaptureRequest request;
        request.source = PopEventSource::roviro;
        request.detectorName = "native-roviro";
        request.model = "standard";
        request.detectionID = Uuid::random();
        request.triggerUptime = trigger;
        request.recognition = PopRecognitionDiagnostics{0.95f, 400, 0.9f, 120, 77};
        const auto begun = std::chrono::steady_clock::now();
        const bool written = worker->recordAtOnce(request);
        const auto ended = std::chrono::steady_clock::now();
        if (!written) {
            state.SkipWithError("the record was not written");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(ended - begun).count());
        state.PauseTiming();
        (void)CaptureSpool::finish(*request.spoolID, {}, folder);
        state.ResumeTiming();
    }
    worker->stop(true);
}
BENCHMARK(BM_CaptureSpoolClickWaitRecordAtOnce)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);

// A 4 s capture from begin to finish, every write synced: 0.35 s before the trigger, ten appends
// of the rest, the complete capture, then the record removed.
void BM_CaptureSpoolWholeCapture(benchmark::State& state) {
    BenchFolder bench;
    const std::vector<float> whole = tone(4 * sampleRate);
    const std::size_t preTrigger = preTriggerSamples;
    const std::size_t chunk = (whole.size() - preTrigger) / 10;
    for (auto _ : state) {
        const Uuid id = Uuid::random();
        CaptureSpool::begin(id, archive(), std::span(whole).first(preTrigger), {}, bench.folder);
        for (std::size_t part = 0; part < 10; ++part) {
            const std::size_t offset = preTrigger + part * chunk;
            CaptureSpool::append(id, std::span(whole).subspan(offset, chunk), static_cast<std::int64_t>(offset), bench.folder);
        }
        CaptureSpool::admitted(id);
        if (!CaptureSpool::finalize(id, std::string(1500, 'c'), whole, {}, bench.folder) ||
            !CaptureSpool::finish(id, {}, bench.folder)) {
            state.SkipWithError("the spool failed");
            break;
        }
    }
}
BENCHMARK(BM_CaptureSpoolWholeCapture)->Unit(benchmark::kMillisecond)->Iterations(20);

// What one clicked pop costs the spool, in the CPU time of all threads: the record written at
// the click, the first synced record, 0.45 s of post-trigger audio appended in 10 ms buffers, the
// save's read of the payload, the complete capture and the removal. With the argument 0 the
// disk's syncs are skipped, so that the figure is the spool's own work. Goal: the spool's share
// of a pop's 40 ms, about 4 ms with the syncs.
void BM_CaptureSpoolPopLife(benchmark::State& state) {
    BenchFolder bench;
    std::optional<SystemCallOverride> noSyncs;
    if (state.range(0) == 0) noSyncs.emplace(burlix::bench::skipSyncs);
    const std::size_t buffer = sampleRate / 100;
    const std::size_t post = 45 * buffer;
    const std::vector<float> whole = tone(preTriggerSamples + post);
    // About the size of a pop's capture archive.
    const std::string payload = R"({"capture":{"detail":")" + std::string(3000, 'p') + R"("}})";
    for (auto _ : state) {
        const Uuid id = Uuid::random();
        const auto preTrigger = std::span(whole).first(preTriggerSamples);
        if (!CaptureSpool::writeAtOnce(id, payload, preTrigger, bench.folder)) {
            state.SkipWithError("the record at once failed");
            break;
        }
        CaptureSpool::begin(id, [&payload]() -> std::expected<std::string, ClipFileError> { return payload; }, preTrigger,
                            {}, bench.folder);
        for (std::size_t offset = preTriggerSamples; offset < whole.size(); offset += buffer) {
            CaptureSpool::append(id, std::span(whole).subspan(offset, buffer), static_cast<std::int64_t>(offset),
                                 bench.folder);
        }
        auto stored = CaptureSpool::payload(id, bench.folder);
        CaptureSpool::admitted(id);
        if (!stored || !CaptureSpool::finalize(id, payload, whole, {}, bench.folder) ||
            !CaptureSpool::finish(id, {}, bench.folder)) {
            state.SkipWithError("the spool failed");
            break;
        }
    }
}
BENCHMARK(BM_CaptureSpoolPopLife)->Arg(0)->Arg(1)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond)->Iterations(50);

// The recovery listing of a folder holding 1,000 records of an earlier run (0.1 s of samples each).
void BM_CaptureSpoolRecoveryListing(benchmark::State& state) {
    BenchFolder bench;
    std::filesystem::create_directories(bench.folder);
    const std::vector<float> samples = tone(sampleRate / 10);
    const std::string sampleBytes(reinterpret_cast<const char*>(samples.data()), samples.size() * sizeof(float));
    const Uuid earlierRun = Uuid::random();
    for (int index = 0; index < 1000; ++index) {
        const Uuid id = Uuid::random();
        const CaptureSpool::Record record{id, std::string(1500, 'r'), id.uuidString() + "-" + Uuid::random().uuidString() + ".pcm",
                                          {}, std::chrono::system_clock::now(), earlierRun};
        std::ofstream(bench.folder / (id.uuidString() + ".json"), std::ios::binary) << *record.encode();
        std::ofstream(bench.folder / record.pcm, std::ios::binary) << sampleBytes;
    }
    for (auto _ : state) {
        auto records = CaptureSpool::recoveryRecords(bench.folder, false);
        if (!records || records->size() != 1000) {
            state.SkipWithError("the listing failed");
            break;
        }
        benchmark::DoNotOptimize(records);
    }
}
BENCHMARK(BM_CaptureSpoolRecoveryListing)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace burlix
