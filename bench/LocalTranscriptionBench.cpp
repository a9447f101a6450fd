// Speed of on-device transcription: 30 s of espeak-ng speech decoded by the pocketsphinx engine
// with its decoder already loaded (goal: real-time factor at most 0.5 on one core, reported as
// the counter "realTimeFactor"), and the loading of a fresh decoder (goal: at most 3 s). Skipped
// when espeak-ng or the model is missing. Files go under $BURLIX_BENCH_DIR, else the temporary
// directory.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "BurlixCore/runtime/LinearResampler.h"
#include "Platform/AudioFile.h"
#include "Platform/Process.h"
#include "Platform/SpeechEngine.h"

namespace burlix {
namespace {

std::filesystem::path transcriptionBenchFolder() {
    const char* chosen = std::getenv("BURLIX_BENCH_DIR");
    return chosen != nullptr ? std::filesystem::path(chosen) : std::filesystem::temp_directory_path();
}

// About 30 s of speech at 16 kHz; empty when espeak-ng cannot say it.
std::vector<float> thirtySecondsOfSpeech() {
    std::string text;
    for (int sentence = 0; sentence < 6; ++sentence) {
        text += "the quick brown fox jumps over the lazy dog while the clock ticks slowly in the quiet house. ";
    }
    const std::filesystem::path wave = transcriptionBenchFolder() / "burlix-transcription-bench.wav";
    Process::Options options;
    options.executable = "/usr/bin/espeak-ng";
    options.arguments = {"-w", wave.string(), text};
    options.environment = Process::currentEnvironment();
    options.timeLimitSeconds = 60;
    const auto spoken = Process::run(options);
    if (!spoken || !spoken->succeeded()) return {};
    const auto contents = AudioFile::read(wave);
    std::filesystem::remove(wave);
    if (!contents) return {};
    LinearResampler resampler(contents->sampleRate, SpeechEngine::sampleRate);
    return resampler.process(contents->channel(0));
}

void BM_TranscribeThirtySeconds(benchmark::State& state) {
    static const std::vector<float> speech = thirtySecondsOfSpeech();
    if (speech.empty() || !PocketsphinxEngine::hasModel(SpeechEngine::defaultModelFolder())) {
        state.SkipWithError("espeak-ng or the pocketsphinx model is missing");
        return;
    }
    PocketsphinxEngine engine(SpeechEngine::defaultModelFolder(), Clock::system(), false);
    (void)engine.analyse(std::vector<float>(1600, 0.0f), SpeechEngine::Preset::transcription, [](const auto&) {});
    double decoding = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        std::size_t results = 0;
        (void)engine.analyse(speech, SpeechEngine::Preset::transcription, [&](const auto&) { ++results; });
        decoding += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize(results);
    }
    const double seconds = static_cast<double>(speech.size()) / SpeechEngine::sampleRate;
    state.counters["realTimeFactor"] = decoding / static_cast<double>(state.iterations()) / seconds;
}
BENCHMARK(BM_TranscribeThirtySeconds)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_LoadDecoder(benchmark::State& state) {
    if (!PocketsphinxEngine::hasModel(SpeechEngine::defaultModelFolder())) {
        state.SkipWithError("the pocketsphinx model is missing");
        return;
    }
    for (auto _ : state) {
        PocketsphinxEngine engine(SpeechEngine::defaultModelFolder(), Clock::system(), false);
        (void)engine.analyse(std::vector<float>(160, 0.0f), SpeechEngine::Preset::transcription, [](const auto&) {});
    }
}
BENCHMARK(BM_LoadDecoder)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace burlix
