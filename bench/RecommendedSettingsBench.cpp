// Applying the active trained model's recommended settings when the card has not changed since
// its last application: the work every catalogue change costs on the main actor (goal: under
// 2 ms for a card of 20 sounds × 10 keys).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "Platform/Dispatch.h"
#include "bench/BenchController.h"

namespace burlix {
namespace {

// The library as the controller sees it: one active model and its card.
struct OneCard final : ControllerEvents {
    ModelCard card;
    ControllerSubscription observeCatalog(std::function<void()>) override { return {}; }
    ControllerSubscription observeSlotRecovery(std::function<void(const std::optional<std::filesystem::path>&)>) override {
        return {};
    }
    std::filesystem::path trainedDirectory() const override { return {}; }
    ControllerSubscription observeScoreboardsDidLoad(std::function<void()>) override { return {}; }
    void setSpeechFeedSubscribersChanged(std::function<void(bool)>) override {}
    bool speechFeedHasSubscribers() const override { return false; }
    std::optional<std::string> activeModelName() const override { return card.name; }
    std::optional<ModelCard> modelCard(std::string_view) const override { return card; }
};

ModelCard twentySoundsTenKeys() {
    ModelCard card;
    card.name = "bench-card";
    card.labels.emplace();
    card.settings.emplace();
    for (int index = 0; index < 20; ++index) {
        const std::string sound = "bench" + std::to_string(index);
        card.labels->push_back(sound);
        ModelCard::SoundSettings& settings = (*card.settings)[sound];
        const std::pair<const char*, double> keys[] = {
            {"confidence", 0.8},      {"power", 50},           {"continuationConfidence", 0.7},
            {"continuationPower", 40}, {"startSeconds", 0.1},   {"releaseSeconds", 0.2},
            {"restartCooldownSeconds", 0.3}, {"repeatCooldownSeconds", 0.4}, {"minFrames", 3},
            {"rearmMs", 50},
        };
        for (const auto& [key, value] : keys) settings.insert_or_assign(key, ModelSettingValue{value});
    }
    return card;
}

void BM_ApplyUnchangedRecommendedSettings(benchmark::State& state) {
    auto main = std::make_shared<ManualExecutor>();
    MainActor::install(main);
    OneCard events;
    events.card = twentySoundsTenKeys();
    bench::BenchController bench(&events);
    std::shared_ptr<BurlixController>& controller = bench.controller;
    controller->roviroModel.initialize(RoviroModelChoice::trained);
    if (!controller->applyActiveModelSettings(false)) {
        state.SkipWithError("the card's settings did not apply");
        controller.reset();
        main->runUntilIdle();
        MainActor::install(nullptr);
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(controller->applyActiveModelSettings(false));
        main->runUntilIdle();
    }
    controller.reset();
    main->runUntilIdle();
    MainActor::install(nullptr);
}
BENCHMARK(BM_ApplyUnchangedRecommendedSettings)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace burlix
