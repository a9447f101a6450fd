// Main-actor time of one counted sound, from `handleRoviroSound` to its action's dispatch with
// a performer that does nothing: the ordered checks, the card offer, the record with its log
// line, the status line and the admitted action task (goal: at most 50 µs per detection).
#include <benchmark/benchmark.h>

#include <memory>

#include "Burlix/controller/BurlixController.h"
#include "Platform/Clock.h"
#include "Platform/Dispatch.h"
#include "Platform/Paths.h"
#include "tests/Burlix/controller/QuietCollaborators.h"

namespace burlix {
namespace {

struct NoPolicy final : PopSourceSwitches {
    void setNativeEnabled(bool) override {}
    void setRoviroEnabled(bool) override {}
    void setEmergencyStopped(bool) override {}
};
struct NoBridge final : PopBridgeControls {
    void resetRunawayProtection() override {}
    void resetSequence() override {}
    void updateSequenceSettings(const RoviroSoundSettings&, double) override {}
    void setRunawayHandler(RunawayHandler) override {}
};
struct NoAlert final : RunawayAlertDisplay {
    void show(const std::string&) override {}
};
struct NoGuardSink final : ContextGuardSettingsSink {
    void setSettings(const RoviroGuardSettings&) override {}
};
struct NoTemplateWorker final : TemplateProcessing {
    void update(const PopDetectorSettings&) override {}
    void updateHiss(const HissDetectorSettings&) override {}
    void setNativeDetectionEnabled(bool) override {}
    void setHissDetectionEnabled(bool) override {}
};
struct NoNativeProcessing final : NativeProcessing {
    void update(const RoviroRecognizerSettings&) override {}
    void setSpeechFramesPower(std::optional<float>) override {}
    void setPartnerLookback(const PartnerLookbackSettings&) override {}
    void setPowerScale(float) override {}
    void setRoomRelativeDip(bool) override {}
};
struct NoEmitter final : HissScrollEmitting {
    void reset() override {}
    void handle(bool, float, bool, const HissScrollSettings&) override {}
    void setFailureHandler(std::function<void()>) override {}
};
struct NoLight final : HissLightSwitch {
    void setEnabled(bool) override {}
    void hide() override {}
    void update(float) override {}
};
struct NoStack final : CatchUpStackSwitch {
    bool isShown() const override { return true; }
    void setShown(bool) override {}
    void presentIfNeeded() override {}
    void hidePanel() override {}
};
struct AllowedPermissions final : ControllerPermissions {
    Microphone microphone() override { return Microphone::authorized; }
    void requestMicrophone(std::function<void(bool)> answer) override { answer(true); }
    bool isTrusted(bool) override { return true; }
};
struct NoCounters final : PublicationCounters {
    std::atomic<std::uint64_t> sink{0};
    PublicationCounter counter(std::string_view) override {
        return PublicationCounter{&sink, [](void* target) noexcept { static_cast<std::atomic<std::uint64_t>*>(target)->fetch_add(1); }};
    }
};
struct NoOpPerformer final : ActionPerformer {
    std::int64_t performed = 0;
    RoviroSoundAction actionFor(const RoviroSound&, const RoviroSoundSettings& settings, double) override { return settings.action; }
    void forget(const RoviroSound&) override {}
    bool perform(RoviroSoundAction, double, double, std::function<bool()>, std::function<void(ActionOutcome)>) override {
        ++performed;
        return true;
    }
};

void BM_CountedSoundToActionDispatch(benchmark::State& state) {
    auto clock = std::make_shared<FakeClock>();
    auto main = std::make_shared<ManualExecutor>(clock);
    MainActor::install(main);
    UserDefaults defaults;
    UserDefaults standard;
    NoBridge bridge;
    NoAlert alert;
    NoGuardSink guardSink;
    NoTemplateWorker templateWorker;
    NoNativeProcessing shadow;
    NoNativeProcessing native;
    NoEmitter emitter;
    NoEmitter preview;
    NoLight light;
    NoStack stack;
    AllowedPermissions permissions;
    NoCounters counters;
    NoOpPerformer performer;
    test::QuietTelemetry telemetry;
    test::QuietEvents events;
    {
        BurlixController::Collaborators c;
        c.defaults = &defaults;
        c.standardDefaults = &standard;
        c.eventBridge = &bridge;
        c.popSourcePolicy = std::make_shared<NoPolicy>();
        c.runawayAlert = &alert;
        c.roviroContextGuard = &guardSink;
        c.captureWorker = &templateWorker;
        c.shadowWorker = &shadow;
        c.nativeRoviroWorker = &native;
        c.hissScrollEmitter = &emitter;
        c.previewHissScrollEmitter = &preview;
        c.hissLight = &light;
        c.catchUpStack = &stack;
        c.permissions = &permissions;
        c.counters = &counters;
        c.uptime = [clock] { return clock->uptime(); };
        c.detection.performer = &performer;
        c.hissTelemetry = &telemetry;
        c.events = &events;
        c.revealInFileManager = [](const std::filesystem::path&) {};
        c.recordingsFolder = Paths::temporaryDirectory() / "burlix-bench-clips";
        auto controller = BurlixController::make(std::move(c));
        controller->roviroModel.initialize(RoviroModelChoice::expanded);
        RoviroSoundSettings settings;
        settings.enabled = true;
        settings.action = RoviroSoundAction::enter;
        settings.confidence = 0.5f;
        settings.power = 10;
        settings.blockedBy = RoviroSoundSet{};
        controller->roviroSoundSettings.set({{RoviroSound::cluck, settings}});

        double at = 1000;
        for (auto _ : state) {
            controller->handleRoviroSound(RoviroSound::cluck, 0.9f, 100, at, RoviroModelChoice::expanded, {});
            main->runUntilIdle();  // the admitted action task
            at += 0.5;
        }
        if (performer.performed != std::int64_t(state.iterations())) state.SkipWithError("an action did not run");
    }
    main->runUntilIdle();
    MainActor::install(nullptr);
}
BENCHMARK(BM_CountedSoundToActionDispatch);

}  // namespace
}  // namespace burlix
