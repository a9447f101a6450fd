// Speed of the transcription backfill's listing: 5,000 clips in 50 day folders, each with a
// sidecar that already holds a transcript, so the backfill reads every sidecar, lists nothing and
// transcribes nothing. Goal: at most 0.5 s.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "BenchFolder.h"
#include "Burlix/clips/ClipTranscriber.h"
#include "Burlix/clips/ModelSoundClassifier.h"
#include "Platform/Clock.h"
#include "Platform/UserDefaults.h"

namespace burlix {
namespace {

void writeBenchFile(const std::filesystem::path& path, std::string_view contents) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return;
    std::fwrite(contents.data(), 1, contents.size(), file);
    std::fclose(file);
}

void BM_BackfillListingOfFiveThousandClips(benchmark::State& state) {
    bench::BenchFolder folder("transcriber");
    const auto root = folder.path / "Roviro Clips";
    for (int day = 0; day < 50; ++day) {
        const auto dayFolder = root / fmt::format("2026-01-{:02}", day + 1);
        std::filesystem::create_directories(dayFolder / ".metadata");
        for (int clip = 0; clip < 100; ++clip) {
            const std::string name = fmt::format("pop-{:03}", clip);
            writeBenchFile(dayFolder / (name + ".flac"), "fLaC");
            writeBenchFile(dayFolder / ".metadata" / (name + ".json"),
                           R"({"detectionID":"6F1D2C3B-0000-4000-8000-000000000000","transcript":"hello there"})");
        }
    }
    UserDefaults defaults;
    (void)defaults.set("transcriptionModel", std::string("apple-speech"));
    ClipTranscriber::Services services;
    services.defaults = &defaults;
    services.clipRoot = [root] { return root; };
    services.keyFolder = folder.path / "config";
    services.environmentKey = [] { return std::optional<std::string>(); };
    services.localTranscribe = [](const std::filesystem::path&, std::string_view, std::optional<CPULedger::Bucket>) {
        return std::optional<std::string>("");
    };
    services.classifier = &ModelSoundClassifier::standard();
    services.writeComment = [](std::string, std::filesystem::path, std::filesystem::path) {};
    services.clock = &Clock::system();
    ClipTranscriber transcriber(std::move(services));
    for (auto _ : state) {
        const auto counts = transcriber.backfill([](std::int64_t, std::int64_t) {}, [] { return false; });
        benchmark::DoNotOptimize(counts);
    }
}
BENCHMARK(BM_BackfillListingOfFiveThousandClips)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace burlix
