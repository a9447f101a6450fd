// Speed of the whole recogniser over 10 minutes of generated 16 kHz audio fed in 30 ms blocks, as
// the live worker feeds it: with the typical ensemble (5 networks 160→128→64→10) and with a
// context model (back 8, ahead 2), over audio loud enough that every frame is classified, over
// a mix of clicks, tones, noise bursts and silence, and over what a quiet room gives most of the
// day: noise at -55 dBFS and digital silence. The counter "rtf" is the real-time factor on
// one core (goal for the typical ensemble: under 0.01). "rssGrowthKiB" of the hour-long run shows
// that the recogniser's memory does not grow with the length of the stream.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "BurlixCore/recognizer/ClipHarvest.h"
#include "BurlixCore/recognizer/NativeRoviroRecognizer.h"
#include "Platform/UserDefaults.h"
#include "tests/BurlixCore/runtime/RoviroModelFixture.h"

namespace burlix {
namespace {

constexpr std::size_t kSampleRate = 16000;
constexpr std::size_t kBlock = 480;  // 30 ms

// Labels of a shipped-style model: the recogniser's own labels and a few generic sounds.
const std::vector<std::string> kLabels = {"silence", "pop",    "cluck", "speech", "background",
                                          "click",   "whistle", "hiss",  "tsk",    "horse_call"};

std::vector<float> uniformValues(std::size_t count, float amplitude, unsigned seed) {
    return test::uniformNoise(count, amplitude, seed);
}

std::shared_ptr<const RoviroModel> ensemble(std::optional<RoviroModelContext> context) {
    const int inputSize = context ? context->inputSize() : 160;
    const auto layer = test::randomLayer;
    std::vector<test::NetworkSpec> networks;
    for (unsigned n = 0; n < 5; ++n) {
        networks.push_back(test::passThroughNetwork(
            inputSize, {layer(inputSize, 128, 7 * n + 1), layer(128, 64, 7 * n + 3), layer(64, 10, 7 * n + 5)}));
    }
    const auto folder = std::filesystem::temp_directory_path() / ("burlix-recognizer-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    const auto files = test::ModelFixture::make(kLabels, networks, context).write(folder);
    auto model = RoviroModel::load(files.manifest, files.weights, false);
    std::filesystem::remove_all(folder);
    if (!model) throw std::runtime_error("the benchmark model did not load");
    return *model;
}

enum class Sound { mixed = 0, loud = 1, room = 2, silence = 3 };

// `seconds` of audio: steady noise loud enough for every frame to be classified; a mix of clicks,
// tones, noise bursts and silence repeating every 2 s; room noise at -55 dBFS (uniform noise of
// that root mean square); or digital silence.
std::vector<float> audio(double seconds, Sound sound) {
    const auto samples = static_cast<std::size_t>(seconds * kSampleRate);
    if (sound == Sound::loud) return uniformValues(samples, 0.3f, 42);
    if (sound == Sound::room) return uniformValues(samples, static_cast<float>(std::sqrt(3.0) * std::pow(10.0, -55.0 / 20)), 44);
    std::vector<float> out(samples, 0.0f);
    if (sound == Sound::silence) return out;
    const auto noise = uniformValues(kSampleRate, 0.2f, 43);
    for (std::size_t start = 0; start + 2 * kSampleRate <= samples; start += 2 * kSampleRate) {
        for (std::size_t i = 0; i < 480; ++i) out[start + 1000 + i] = 0.3f;  // click
        for (std::size_t i = 0; i < 4800; ++i) {                              // tone
            out[start + 6000 + i] = 0.2f * static_cast<float>(std::sin(2 * std::numbers::pi * 700 * double(i) / 16000));
        }
        for (std::size_t i = 0; i < 8000; ++i) out[start + 16000 + i] = noise[i];  // noise burst
    }
    return out;
}

void feed(NativeRoviroRecognizer& recognizer, const std::vector<float>& samples, double& clock) {
    for (std::size_t start = 0; start + kBlock <= samples.size(); start += kBlock) {
        clock += double(kBlock) / kSampleRate;
        benchmark::DoNotOptimize(recognizer.process(std::span(samples).subspan(start, kBlock), clock));
    }
}

std::unique_ptr<NativeRoviroRecognizer> makeRecognizer(std::shared_ptr<const RoviroModel> model) {
    auto recognizer = std::make_unique<NativeRoviroRecognizer>(
        std::move(model), RoviroRecognizerSettings::defaults(RoviroModelChoice::expanded), RoviroModelChoice::expanded);
    RoviroSoundMap<RoviroSoundSettings> sounds;
    for (const char* label : {"click", "whistle", "hiss", "horse_call"}) {
        auto settings = RoviroSoundSettings::defaults(RoviroSound(label));
        settings.enabled = true;
        sounds.emplace(RoviroSound(label), settings);
    }
    recognizer->setSoundSettings(sounds);
    recognizer->setSpeechGateSettings(RoviroSpeechGateSettings{});
    recognizer->setLiveMonitoringEnabled(true);
    recognizer->setProbesPartners(true);
    return recognizer;
}

void BM_RecognizerTenMinutes(benchmark::State& state) {
    const bool withContext = state.range(0) != 0;
    const auto sound = static_cast<Sound>(state.range(1));
    const auto model = ensemble(withContext ? std::optional(RoviroModelContext{8, 2, RoviroModelContext::Norm::levels})
                                            : std::nullopt);
    const auto samples = audio(600, sound);
    double clock = 0;
    double busySeconds = 0;
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        auto recognizer = makeRecognizer(model);
        feed(*recognizer, samples, clock);
        busySeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    }
    state.counters["rtf"] = busySeconds / (double(state.iterations()) * 600);
    static constexpr const char* soundNames[] = {", mixed", ", loud", ", room", ", silence"};
    state.SetLabel(std::string(withContext ? "context model" : "typical ensemble") + soundNames[state.range(1)]);
}
BENCHMARK(BM_RecognizerTenMinutes)
    ->Args({0, 1})
    ->Args({0, 0})
    ->Args({1, 1})
    ->Args({1, 0})
    ->Args({0, 2})
    ->Args({1, 2})
    ->Args({1, 3})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

long residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return 0;
}

// An hour of the mixed audio with the live side outputs on (harvest, raw frames, speech frames).
void BM_RecognizerMemoryOverAnHour(benchmark::State& state) {
    const auto model = ensemble(std::nullopt);
    const auto samples = audio(600, Sound::mixed);
    for (auto _ : state) {
        auto recognizer = makeRecognizer(model);
        recognizer->setHarvestsAll(true);
        recognizer->setRawFrameLabels({"pop", "click"});
        recognizer->setSpeechFramesPower(0.0f);
        double clock = 0;
        feed(*recognizer, samples, clock);  // the first ten minutes settle every buffer
        const long settled = residentKiB();
        for (int part = 1; part < 6; ++part) feed(*recognizer, samples, clock);
        state.counters["rssGrowthKiB"] = double(residentKiB() - settled);
    }
}
BENCHMARK(BM_RecognizerMemoryOverAnHour)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace burlix
