// The offline modes over many clips: `--replay-actions` over an hour of 4 s clips with the
// standard model, one phase (goal under 30 s on one core), and `--explain-calls`' default set
// found among 10,000 clips of which 200 are tagged (goal under 2 s).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "Burlix/app/ActionReplay.h"
#include "Burlix/app/CallExplainer.h"
#include "Burlix/clips/FinderTags.h"
#include "Platform/AudioFile.h"
#include "Platform/UserDefaults.h"
#include "bench/BenchFolder.h"

namespace burlix {
namespace {

namespace fs = std::filesystem;

void BM_ReplayActionsOverAnHour(benchmark::State& state) {
    bench::BenchFolder folder("replay-actions");
    constexpr int rate = 44100;
    const int clips = static_cast<int>(state.range(0));
    std::vector<std::string> arguments{"--replay-actions", "-n", "1"};
    std::vector<float> samples(4 * rate);
    for (int index = 0; index < clips; ++index) {
        // A quiet room, and a pop 0.35 s in on every third clip.
        for (std::size_t i = 0; i < samples.size(); ++i) {
            samples[i] = 0.002f * static_cast<float>(static_cast<int>((i + index) * 7919 % 200) - 100) / 100.0f;
            if (index % 3 == 0 && i >= static_cast<std::size_t>(0.34 * rate) && i < static_cast<std::size_t>(0.36 * rate)) {
                samples[i] += i % 2 == 0 ? 0.4f : -0.4f;
            }
        }
        const fs::path clip = folder.path / fmt::format("clip-{:04}.flac", index);
        if (!AudioFile::write(clip, samples, rate, 1, AudioFile::Format::flac24)) {
            state.SkipWithError("cannot write a clip");
            return;
        }
        arguments.push_back(clip.string());
    }
    std::FILE* sink = std::fopen("/dev/null", "w");
    const UserDefaults defaults;
    for (auto _ : state) {
        const auto status = ActionReplay::run(arguments, defaults, {sink, sink});
        if (status != 0) state.SkipWithError("the replay failed");
    }
    std::fclose(sink);
    state.counters["per_clip"] = benchmark::Counter(static_cast<double>(clips),
                                                    benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ReplayActionsOverAnHour)->Arg(900)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ExplainCallsDefaultSet(benchmark::State& state) {
    bench::BenchFolder folder("explain-calls");
    const int clips = static_cast<int>(state.range(0));
    for (int index = 0; index < clips; ++index) {
        const fs::path day = folder.path / fmt::format("2026-11-{:02}", 1 + index % 20);
        fs::create_directories(day);
        const fs::path clip = day / fmt::format("{:05} horse call.flac", index);
        std::ofstream(clip) << "fLaC";
        if (index % 50 == 0) (void)FinderTags::write({{"Missed Double", 4}}, clip);
    }
    for (auto _ : state) {
        const auto found = CallExplainer::missedDoubles(folder.path);
        if (found.size() != static_cast<std::size_t>(clips / 50)) state.SkipWithError("wrong default set");
    }
}
BENCHMARK(BM_ExplainCallsDefaultSet)->Arg(10'000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace burlix
