// Speed of the model runtime per 15 ms frame: features of one window, prediction of a typical
// ensemble (5 networks 160→128→64→10), of a context model (back 8, ahead 2) and of the shipped
// models' shape, a window no frame judges, and resampling a 48 kHz microphone to 16 kHz. Goal:
// features plus the typical ensemble well under 0.1 ms per frame on one core.
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "BurlixCore/runtime/NativeRoviroResampler.h"
#include "BurlixCore/runtime/RoviroContextBuffer.h"
#include "BurlixCore/runtime/RoviroFeatureExtractor.h"
#include "BurlixCore/runtime/RoviroModel.h"
#include "tests/BurlixCore/runtime/RoviroModelFixture.h"

namespace burlix {
namespace {

using test::randomLayer;

std::vector<float> noise(std::size_t count, float amplitude, unsigned seed) {
    return test::uniformNoise(count, amplitude, seed);
}

// Five networks inputSize→128→64→10, written to a private folder and loaded like any model.
std::shared_ptr<RoviroModel> typicalEnsemble(std::optional<RoviroModelContext> context) {
    const int inputSize = context ? context->inputSize() : 160;
    std::vector<std::string> labels;
    for (int l = 0; l < 10; ++l) labels.push_back("sound" + std::to_string(l));
    std::vector<test::NetworkSpec> networks;
    for (unsigned n = 0; n < 5; ++n) {
        networks.push_back(test::passThroughNetwork(
            inputSize, {randomLayer(inputSize, 128, 10 * n), randomLayer(128, 64, 10 * n + 3), randomLayer(64, 10, 10 * n + 6)}));
    }
    const auto fixture = test::ModelFixture::make(labels, networks, context);
    char folderTemplate[] = "/tmp/burlix-bench-XXXXXX";
    const char* folder = mkdtemp(folderTemplate);
    if (folder == nullptr) throw std::runtime_error("no temporary folder");
    const auto files = fixture.write(folder);
    auto model = RoviroModel::load(files.manifest, files.weights, false);
    std::filesystem::remove_all(folder);
    if (!model) throw std::runtime_error(describe(model.error()));
    return *model;
}

void BM_FeaturesOfOneWindow(benchmark::State& state) {
    RoviroFeatureExtractor extractor;
    const auto window = noise(480, 0.3F, 1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(extractor.features(window));
    }
}
BENCHMARK(BM_FeaturesOfOneWindow);

void BM_PredictTypicalEnsemble(benchmark::State& state) {
    const auto model = typicalEnsemble(std::nullopt);
    RoviroFeatureExtractor extractor;
    const auto features = extractor.features(noise(480, 0.3F, 2));
    for (auto _ : state) {
        benchmark::DoNotOptimize(model->predict(features));
    }
}
BENCHMARK(BM_PredictTypicalEnsemble);

// The whole per-frame cost for a model without context.
void BM_FeaturesPlusTypicalEnsemblePerFrame(benchmark::State& state) {
    const auto model = typicalEnsemble(std::nullopt);
    RoviroFeatureExtractor extractor;
    const auto window = noise(480, 0.3F, 3);
    for (auto _ : state) {
        const auto features = extractor.features(window);
        benchmark::DoNotOptimize(model->predict(features));
    }
}
BENCHMARK(BM_FeaturesPlusTypicalEnsemblePerFrame);

// A context model (back 8, ahead 2, levels: 1771 inputs) per frame: log-mels of the new window,
// push, stacked input, prediction.
void BM_ContextModelPerFrame(benchmark::State& state) {
    const RoviroModelContext context{8, 2, RoviroModelContext::Norm::levels};
    const auto model = typicalEnsemble(context);
    RoviroFeatureExtractor extractor;
    RoviroContextBuffer buffer(context);
    const auto window = noise(480, 0.3F, 4);
    std::int64_t frameIndex = 0;
    for (auto _ : state) {
        auto judged = buffer.push({frameIndex++, 100.0F, extractor.logMels(window)});
        if (judged) {
            benchmark::DoNotOptimize(model->predict(buffer.input()));
        }
    }
}
BENCHMARK(BM_ContextModelPerFrame);

// A window that no judged frame needs (quiet audio under every power floor), in the shipped
// models' context (back 3, ahead 2): pushed with its log-mel values (argument 0) or by its samples,
// whose values wait until an input asks for them (argument 1).
void BM_ContextWindowNobodyJudges(benchmark::State& state) {
    const RoviroModelContext context{3, 2, RoviroModelContext::Norm::stack};
    const bool bySamples = state.range(0) != 0;
    RoviroFeatureExtractor extractor;
    RoviroContextBuffer buffer(context);
    const auto window = noise(480, 0.002F, 7);
    std::int64_t frameIndex = 0;
    for (auto _ : state) {
        if (bySamples) {
            benchmark::DoNotOptimize(buffer.pushSamples(frameIndex++, 3.0F, window));
        } else {
            benchmark::DoNotOptimize(buffer.push({frameIndex++, 3.0F, extractor.logMels(window)}));
        }
    }
    state.SetLabel(bySamples ? "by samples" : "with log-mels");
}
BENCHMARK(BM_ContextWindowNobodyJudges)->Arg(0)->Arg(1);

// The shipped models' shape per frame: context back 3, ahead 2, the six windows standardised
// together (960 inputs), one network of two hidden layers (widths from the arguments) over five
// labels; log-mels of the new window, push, stacked input, prediction.
void BM_ShippedShapeModelPerFrame(benchmark::State& state) {
    const RoviroModelContext context{3, 2, RoviroModelContext::Norm::stack};
    const int inputSize = context.inputSize();
    const auto first = static_cast<int>(state.range(0));
    const auto second = static_cast<int>(state.range(1));
    const std::vector<std::string> labels{"silence", "background", "speech", "cluck", "pop"};
    const auto fixture = test::ModelFixture::make(
        labels,
        {test::passThroughNetwork(inputSize, {randomLayer(inputSize, first, 1), randomLayer(first, second, 2),
                                              randomLayer(second, 5, 3)})},
        context);
    char folderTemplate[] = "/tmp/burlix-bench-XXXXXX";
    const char* folder = mkdtemp(folderTemplate);
    if (folder == nullptr) throw std::runtime_error("no temporary folder");
    const auto files = fixture.write(folder);
    auto loaded = RoviroModel::load(files.manifest, files.weights, false);
    std::filesystem::remove_all(folder);
    if (!loaded) throw std::runtime_error(describe(loaded.error()));
    const std::shared_ptr<RoviroModel> model = *loaded;
    RoviroFeatureExtractor extractor;
    RoviroContextBuffer buffer(context);
    const auto window = noise(480, 0.3F, 6);
    std::int64_t frameIndex = 0;
    for (auto _ : state) {
        auto judged = buffer.push({frameIndex++, 100.0F, extractor.logMels(window)});
        if (judged) {
            benchmark::DoNotOptimize(model->predict(buffer.input()));
        }
    }
}
BENCHMARK(BM_ShippedShapeModelPerFrame)->Args({128, 64})->Args({256, 128});

// 10 ms blocks of a 48 kHz microphone; items are input samples.
void BM_Resample48kTo16k(benchmark::State& state) {
    NativeRoviroResampler resampler(48000, 16000);
    const auto block = noise(480, 0.5F, 5);
    for (auto _ : state) {
        benchmark::DoNotOptimize(resampler.process(block));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(block.size()));
}
BENCHMARK(BM_Resample48kTo16k);

}  // namespace
}  // namespace burlix
