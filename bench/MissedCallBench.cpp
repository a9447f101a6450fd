// Missed calls. Goals: writing the candidate clips of an 8.35 s full clip and explaining them, in
// a day folder of 2,000 clips, with the fsyncs aside, under 300 ms; the candidate search over 557
// frames of 10 labels under 1 ms; the horse calls of a press's window among 2,000 indexed clips
// under 5 ms; from the press to the notice's request under 200 µs. Files go under
// $BURLIX_BENCH_DIR when set (BenchFolder).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Burlix/app/ClipReplay.h"
#include "Burlix/app/MissedCall.h"
#include "Burlix/app/MissedCallLocator.h"
#include "Burlix/clips/ClipIndex.h"
#include "Burlix/clips/PopAudioPipeline.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "BurlixCore/clips/FLACWriter.h"
#include "BurlixCore/runtime/RoviroModel.h"
#include "Platform/Dispatch.h"
#include "Platform/Files.h"
#include "bench/BenchController.h"
#include "bench/BenchFolder.h"
#include "tests/BurlixCore/runtime/RoviroModelFixture.h"

namespace burlix {
namespace {

namespace fs = std::filesystem;
using Date = std::chrono::system_clock::time_point;

constexpr int rate = 44100;
constexpr std::size_t fullClipSamples = 368235;  // 8.35 s
const std::vector<std::string> labels{"silence", "background", "speech", "pop",        "cluck",
                                      "hiss",    "hum",        "shush",  "horse_call", "gulp"};

Date at(double seconds) {
    return Date(std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(seconds)));
}

void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    FILE* file = std::fopen(path.c_str(), "w");
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
}

// A model that gives every window the same scores: speech and a little of every other label.
std::shared_ptr<RoviroModel> constantModel(const fs::path& folder) {
    std::vector<float> probabilities{0.05f, 0.05f, 0.5f, 0.06f, 0.08f, 0.05f, 0.05f, 0.05f, 0.06f, 0.05f};
    std::vector<float> logits;
    for (float probability : probabilities) logits.push_back(std::log(probability));
    const auto files = test::constantModel(labels, logits).write(folder);
    auto model = RoviroModel::load(files.manifest, files.weights, false);
    if (!model) throw std::runtime_error("the benchmark model did not load");
    return *model;
}

void BM_MissedCallWriteAndExplain(benchmark::State& state) {
    bench::BenchFolder folder("missed-call");
    const fs::path day = folder.path / "2023-11-14";
    // A day of 2,000 clips with their sidecars, as the already-heard search walks it.
    for (int i = 0; i < 2000; ++i) {
        const fs::path clip = day / (i % 4 == 0 ? fs::path("Routine") : fs::path()) / fmt::format("cluck {}.flac", i);
        writeText(clip, "audio");
        writeText(CaptureLayout::metadataURL(clip),
                  nlohmann::json{{"sound", "cluck"}, {"detectedAtSeconds", 1700000000.0 - 3600 + i}}.dump());
    }
    std::vector<float> samples(fullClipSamples, 0.0f);
    for (double second : {3.0, 6.0}) {
        const auto start = static_cast<std::size_t>(second * rate);
        for (std::size_t i = start; i < start + 441; ++i) samples[i] = i % 2 == 0 ? 0.5f : -0.5f;
    }
    MissedCallLocator::Services services = MissedCallLocator::Services::standard();
    const auto model = constantModel(folder.path);
    services.loadModel = [model] {
        return std::optional(PopExplainer::LoadedModel{model, RoviroModelChoice::trained, "constant"});
    };
    const SystemCallOverride fsyncAside(bench::skipSyncs);

    int run = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path missed = day / "Missed" / fmt::format("10.13.{:02}pm", run++ % 60);
        fs::remove_all(missed.parent_path());
        SavedPop saved;
        saved.audioURL = missed / MissedCallLocator::fullClipName;
        saved.metadataURL = CaptureLayout::metadataURL(saved.audioURL);
        fs::create_directories(missed / ".metadata");
        (void)FLACWriter::writeMono(samples, rate, saved.audioURL);
        writeText(saved.metadataURL, nlohmann::json{{"detectedAtSeconds", 1700000000.0}, {"sound", "missed"}}.dump());
        state.ResumeTiming();
        benchmark::DoNotOptimize(MissedCallLocator::writeCandidates(saved, services));
    }
}
BENCHMARK(BM_MissedCallWriteAndExplain)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_MissedCallCandidates(benchmark::State& state) {
    // 557 frames of an 8.35 s clip, each label rising and falling in turn, with a loud peak now
    // and then.
    std::vector<PopExplainer::ScoredFrame> frames(557);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        frames[i].time = 0.015 * double(i);
        frames[i].power = i % 37 == 0 ? 0.5f : 0.002f;
        frames[i].scores.assign(labels.size(), 0.01f);
        frames[i].scores[i / 20 % labels.size()] = 0.2f + 0.7f * float(i % 20) / 20.0f;
    }
    const std::set<std::string, std::less<>> ignoring{"silence", "background", "speech"};
    for (auto _ : state) benchmark::DoNotOptimize(MissedCallLocator::candidates(frames, labels, ignoring, 8.35));
}
BENCHMARK(BM_MissedCallCandidates)->Unit(benchmark::kMicrosecond);

void BM_MissedCallHeardHorseCalls(benchmark::State& state) {
    bench::BenchFolder folder("missed-horse");
    ClipIndex index;
    // 2,000 clips of the last hour, every third a horse call; the press's 6.35 s window holds two.
    for (int i = 0; i < 2000; ++i) {
        const bool horse = i % 3 == 0;
        const fs::path clip = folder.path / fmt::format("{} {}.flac", horse ? "horse" : "cluck", i);
        writeText(clip, "audio");
        if (horse) {
            writeText(CaptureLayout::metadataURL(clip),
                      nlohmann::json{{"sequence", {{"outcome", "sequence"}}}}.dump());
        }
        index.record(horse ? "horse_call" : "cluck", at(1700000000.0 - 3600 + 1.8 * i), clip, "roviro");
    }
    MissedCall::HorseCallServices services = MissedCall::HorseCallServices::standard();
    services.listing = [&index](Date from, Date to) { return index.clips("horse_call", from, to); };
    const Date pressed = at(1700000000.0 - 3600 + 1.8 * 1995);
    std::size_t found = 0;
    for (auto _ : state) {
        found = MissedCall::heardHorseCalls(pressed - std::chrono::milliseconds(6350), pressed, 8, services).size();
    }
    state.counters["horseCalls"] = double(found);
}
BENCHMARK(BM_MissedCallHeardHorseCalls)->Unit(benchmark::kMicrosecond);

// The press: the lookback read, the notice asked for at the pointer and the capture worker asked
// to prepare (which here answers nothing and holds nothing).
struct NoticeTimer final : DetectionCues {
    void showCursorVisual(CursorCueStyle) override {}
    void showPopRipple(PopEventSource, const PopVisualizationSettings&, const PopVisualizationDynamics&) override {}
    void showCallTimer(const std::string&, const std::string&, bool, TimerPlacement) override {}
    void showSpeechLight(bool) override {}
    void updateSpeechLight(const RoviroLiveFrame&, double, double) override {}
    void showNotice(const std::string&, const std::string&, bool, std::optional<ScreenPoint>) override { ++shown; }
    std::int64_t shown = 0;
};

void BM_MissedCallPressToNotice(benchmark::State& state) {
    auto main = std::make_shared<ManualExecutor>(std::make_shared<FakeClock>());
    MainActor::install(main);
    {
        NoticeTimer cues;
        bench::BenchController parts(nullptr, &cues);
        // The bench controller's quiet parts answer prepare with nothing on the main actor; the
        // press notice is asked for before that.
        parts.controller->missedCalls.lookbackSeconds = [] { return 6.0; };
        for (auto _ : state) {
            parts.controller->recordMissedCall();
            state.PauseTiming();
            main->runUntilIdle();
            state.ResumeTiming();
        }
        state.counters["notices"] = double(cues.shown);
    }
    MainActor::install(nullptr);
}
BENCHMARK(BM_MissedCallPressToNotice)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace burlix
