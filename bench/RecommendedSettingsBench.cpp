// Applying the active trained model's recommended settings when the card has not changed since
// its last application: the work every catalogue change costs on the main actor (goal: under
// 2 ms for a card of 20 sounds × 10 keys).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "Burlix/app/CPULedger.h"
#include "Burlix/app/CPULedgerPublications.h"
#include "Burlix/controller/BurlixController.h"
#include "Burlix/controller/PopEventBridge.h"
#include "Burlix/controller/PopRunawayAlert.h"
#include "Platform/Dispatch.h"
#include "Platform/Paths.h"

namespace burlix {
namespace {

struct QuietWorker final : NativeProcessing {
    void update(const RoviroRecognizerSettings&) override {}
    void setSpeechFramesPower(std::optional<float>) override {}
    void setPartnerLookback(const PartnerLookbackSettings&) override {}
    void setPowerScale(float) override {}
    void setRoomRelativeDip(bool) override {}
};
struct Trusted final : ControllerPermissions {
    Microphone microphone() override { return Microphone::authorized; }
    void requestMicrophone(std::function<void(bool)> answer) override { answer(true); }
    bool isTrusted(bool) override { return true; }
};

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
    CPULedger ledger(0.0);
    CPULedgerPublications publications(ledger);
    UserDefaults defaults;
    UserDefaults standard;
    PopEventBridge bridge;
    PopRunawayAlert alert(Paths::temporaryDirectory() / "burlix-bench-home");
    QuietWorker live, shadow;
    Trusted permissions;
    OneCard events;
    events.card = twentySoundsTenKeys();

    BurlixController::Collaborators c;
    c.defaults = &defaults;
    c.standardDefaults = &standard;
    c.eventBridge = &bridge;
    c.popSourcePolicy = std::make_shared<PopSourcePolicy>();
    c.runawayAlert = &alert;
    c.nativeRoviroWorker = &live;
    c.shadowWorker = &shadow;
    c.permissions = &permissions;
    c.counters = &publications;
    c.events = &events;
    c.defaultInputDeviceName = [] { return std::optional<std::string>("Microphone"); };
    c.revealInFileManager = [](const std::filesystem::path&) {};
    c.recordingsFolder = Paths::temporaryDirectory() / "burlix-bench-clips";
    auto controller = BurlixController::make(c);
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
