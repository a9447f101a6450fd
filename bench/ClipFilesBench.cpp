// Speed of the clip files: FLACWriter::writeMono on 4 s and 30 s of a pop-like mono signal at
// 44.1 kHz, against the reference `flac` tool encoding the same samples at the same level (its
// process start-up, timed on a one-sample file in the same iteration, is subtracted), and the
// audio hash of a 4 s clip (write a scratch file, decode it, hash).
//
// Goals: writeMono at most 1.25 × the tool's net time; a 4 s clip in under 10 ms; the hash of
// 4 s in under 20 ms. Files go under $BURLIX_BENCH_DIR, else the temporary directory.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "BurlixCore/clips/AudioHash.h"
#include "BurlixCore/clips/FLACWriter.h"
#include "Platform/AudioFile.h"

namespace burlix {
namespace {

constexpr int sampleRate = 44'100;

std::filesystem::path benchFolder() {
    const char* chosen = std::getenv("BURLIX_BENCH_DIR");
    const std::filesystem::path base =
        chosen != nullptr ? std::filesystem::path(chosen) : std::filesystem::temp_directory_path();
    const auto folder = base / ("burlix-clip-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    return folder;
}

// Clicks every 0.3 s over a faint hum and noise: compresses like a real clip, not like silence.
std::vector<float> clipSamples(double seconds) {
    std::vector<float> samples(static_cast<std::size_t>(seconds * sampleRate));
    std::uint32_t state = 99;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        state = state * 1664525u + 1013904223u;
        const float noise = (static_cast<float>(state >> 8) / 16777216.0f - 0.5f) * 0.004f;
        const auto sinceClick = static_cast<float>(i % 13'230);
        samples[i] = 0.6f * std::exp(-sinceClick / 300.0f) * std::sin(static_cast<float>(i) * 0.9f) +
                     0.01f * std::sin(static_cast<float>(i) * 0.0427f) + noise;
    }
    return samples;
}

// The samples as the raw signed 24-bit little-endian input the tool reads.
std::filesystem::path rawFile(const std::filesystem::path& folder, const std::string& name,
                              const std::vector<float>& samples) {
    const auto path = folder / name;
    std::ofstream out(path, std::ios::binary);
    for (float sample : samples) {
        const auto value = static_cast<std::uint32_t>(AudioFile::floatTo24Bit(sample));
        const char bytes[3] = {static_cast<char>(value & 0xFF), static_cast<char>((value >> 8) & 0xFF),
                               static_cast<char>((value >> 16) & 0xFF)};
        out.write(bytes, 3);
    }
    return path;
}

// CPU seconds (user and system) of every child process that has ended so far.
double childrenCPUSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct ToolTime {
    double wall = -1;
    double cpu = 0;  // of the shell and the tool
};

ToolTime runTool(const std::filesystem::path& raw, const std::filesystem::path& output) {
    const std::string command = "flac -5 -s -f --force-raw-format --endian=little --sign=signed --channels=1 --bps=24"
                                " --sample-rate=44100 -o '" + output.string() + "' '" + raw.string() + "'";
    const double cpuBefore = childrenCPUSeconds();
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) return {};
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
            childrenCPUSeconds() - cpuBefore};
}

void BM_WriteMono(benchmark::State& state) {
    const auto folder = benchFolder();
    const auto samples = clipSamples(static_cast<double>(state.range(0)));
    for (auto _ : state) {
        if (!FLACWriter::writeMono(samples, sampleRate, folder / "clip.flac")) state.SkipWithError("write failed");
    }
    state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(folder / "clip.flac"));
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_WriteMono)->Arg(4)->Arg(30)->Unit(benchmark::kMillisecond);

// The tool's time on the samples less its time on a single sample (start-up and exit); the
// counter "cpu_ms" is the same difference in CPU time, which a busy machine disturbs less.
void BM_FlacToolNet(benchmark::State& state) {
    const auto folder = benchFolder();
    const auto raw = rawFile(folder, "clip.raw", clipSamples(static_cast<double>(state.range(0))));
    const auto one = rawFile(folder, "one.raw", std::vector<float>{0.5f});
    double cpu = 0;
    for (auto _ : state) {
        const ToolTime whole = runTool(raw, folder / "clip.flac");
        const ToolTime startUp = runTool(one, folder / "one.flac");
        if (whole.wall < 0 || startUp.wall < 0) {
            state.SkipWithError("the flac tool (package flac) is needed");
            break;
        }
        state.SetIterationTime(std::max(whole.wall - startUp.wall, 0.0));
        cpu += whole.cpu - startUp.cpu;
    }
    state.counters["cpu_ms"] = benchmark::Counter(cpu * 1000, benchmark::Counter::kAvgIterations);
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_FlacToolNet)->Arg(4)->Arg(30)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_AudioHash(benchmark::State& state) {
    const auto folder = benchFolder();
    const auto samples = clipSamples(4);
    for (auto _ : state) {
        auto hash = AudioHash::sha256(samples, sampleRate, folder);
        if (!hash) state.SkipWithError("hash failed");
        benchmark::DoNotOptimize(hash);
    }
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_AudioHash)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace burlix
