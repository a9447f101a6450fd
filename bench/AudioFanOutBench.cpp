// Listening's hot and quit paths: one 10 ms microphone buffer from the device's I/O procedure
// through the audio closure to the four receivers (goal: under 5 µs), and the controller's
// shutdown with capture running, on the main actor (goal: under 2 ms).
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <vector>

#include "Burlix/controller/BurlixController.h"
#include "Burlix/controller/ListeningPorts.h"
#include "Burlix/popgate/PopEventBridge.h"
#include "Burlix/persistence/PersistenceFlush.h"
#include "Platform/Clock.h"
#include "Platform/Dispatch.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "tests/Burlix/audio/FakeAudioHardware.h"
#include "tests/Burlix/controller/QuietCollaborators.h"

namespace burlix {
namespace {

// Counts the samples that reach it; a real receiver only enqueues too.
struct CountingReceiver final : TemplateAudioWorker, NativeAudioWorker, SilentShadowAudio {
    void process(std::span<const float> samples, double) override { received.fetch_add(samples.size(), std::memory_order_relaxed); }
    void configure(TemplateAudioWorker::Configuration) override {}
    void stop(bool) override {}
    void prepareForShutdown(std::function<void()> done) override { done(); }
    void drainShutdownWrites(std::function<void()> done) override { done(); }
    void pairCaptureWithRoviro(double) override {}
    bool recordBridgedPop(BridgedPop&) override { return false; }
    void captureBridgedPop(BridgedPop, std::function<void(const SavedPop*)> done) override { done(nullptr); }
    void configure(NativeRoviroProcessingWorker::Configuration) override {}
    void closeMailbox() override {}
    void stop() override {}
    void setPartnerLookback(const PartnerLookbackSettings&) override {}
    void setModelLoader(NativeRoviroProcessingWorker::ModelLoader) override {}
    void setCPUBucket(CPULedger::Bucket) override {}
    void setComparison(const Uuid&, NativeRoviroProcessingWorker::ComparisonCallbacks) override {}
    void setSoundKinds(RoviroSoundMap<bool>) override {}
    void setShadowComposites(std::vector<ShadowCompositeConfiguration>, const Uuid&,
                             NativeRoviroProcessingWorker::ShadowCompositeCallback) override {}
    void closeMailboxes() override {}
    void stopAll() override {}
    void setPowerScale(float) override {}
    void setRoomRelativeDip(bool) override {}
    std::atomic<std::uint64_t> received{0};
};

struct Quiet final : PopSourceSwitches,
                     PopBridgeControls,
                     RunawayAlertDisplay,
                     ContextGuardSettingsSink,
                     TemplateProcessing,
                     NativeProcessing,
                     HissScrollEmitting,
                     HissLightSwitch,
                     CatchUpStackSwitch,
                     ControllerPermissions,
                     PublicationCounters {
    void setNativeEnabled(bool) override {}
    void setRoviroEnabled(bool) override {}
    void setEmergencyStopped(bool) override {}
    void resetRunawayProtection() override {}
    void resetSequence() override {}
    void updateSequenceSettings(const RoviroSoundSettings&, double) override {}
    void setRunawayHandler(RunawayHandler) override {}
    void show(const std::string&) override {}
    void setSettings(const RoviroGuardSettings&) override {}
    void start(std::function<void(const QuennivarSpeechObservation&)>, std::function<void(const std::string&)>) override {}
    void stop() override {}
    void update(const PopDetectorSettings&) override {}
    void updateHiss(const HissDetectorSettings&) override {}
    void setNativeDetectionEnabled(bool) override {}
    void setHissDetectionEnabled(bool) override {}
    void prepareMissedCall(double, std::chrono::system_clock::time_point,
                           std::function<void(std::optional<Uuid>)> done) override {
        done(std::nullopt);
    }
    void commitMissedCall(const Uuid&, MissedCallCommitDone done, MissedCallCommitHeld) override { done(nullptr, {}, 0); }
    void discardMissedCall(const Uuid&, std::function<void(bool)> done) override { done(false); }
    void update(const RoviroRecognizerSettings&) override {}
    void setSpeechFramesPower(std::optional<float>) override {}
    void setPartnerLookback(const PartnerLookbackSettings&) override {}
    void setPowerScale(float) override {}
    void setRoomRelativeDip(bool) override {}
    void setJudgesEveryWindow(bool) override {}
    void reset() override {}
    void handle(bool, float, bool, const HissScrollSettings&) override {}
    void setFailureHandler(std::function<void()>) override {}
    void setEnabled(bool) override {}
    void hide() override {}
    void update(float) override {}
    bool isShown() const override { return false; }
    void setShown(bool) override {}
    void presentIfNeeded() override {}
    void hidePanel() override {}
    Microphone microphone() override { return Microphone::authorized; }
    void requestMicrophone(std::function<void(bool)> answer) override { answer(true); }
    bool isTrusted(bool) override { return true; }
    PublicationCounter counter(std::string_view) override {
        return PublicationCounter{&count, [](void* target) noexcept {
                                      static_cast<std::atomic<std::uint64_t>*>(target)->fetch_add(1);
                                  }};
    }
    std::atomic<std::uint64_t> count{0};
};

// A controller listening to an in-memory 48 kHz stereo microphone.
struct Listening {
    Listening() {
        MainActor::install(main);
        PersistenceFlush::setBackgroundTarget(main);
        hardware.add(7, "bench-mic", "Bench Microphone");
        hardware.defaultDevice = 7;
        services.hardware = &hardware;
        services.templateWorker = &receiver;
        services.liveWorker = &receiver;
        services.shadowWorker = &receiver;
        services.silentShadows = &receiver;
        services.eventBridge = &bridge;
        services.popSourcePolicy = &policy;
        services.monitorQueue = main;
        BurlixController::Collaborators c;
        c.defaults = &defaults;
        c.standardDefaults = &defaults;
        c.eventBridge = &quiet;
        c.popSourcePolicy = std::shared_ptr<PopSourceSwitches>(std::shared_ptr<void>(), &quiet);
        c.runawayAlert = &quiet;
        c.roviroContextGuard = &quiet;
        c.captureWorker = &quiet;
        c.shadowWorker = &quiet;
        c.nativeRoviroWorker = &quiet;
        c.hissScrollEmitter = &quiet;
        c.previewHissScrollEmitter = &quiet;
        c.hissLight = &quiet;
        c.catchUpStack = &quiet;
        c.permissions = &quiet;
        c.counters = &quiet;
        c.uptime = [clock = main] { return clock->clock().uptime(); };
        c.defaultInputDeviceName = [] { return std::optional<std::string>("Bench Microphone"); };
        c.listening = &services;
        c.events = &events;
        c.revealInFileManager = [](const std::vector<std::filesystem::path>&) {};
        c.recordingsFolder = CaptureLayout::defaultClipsRoot();
        controller = BurlixController::make(c);
        controller->start();
        main->runUntilIdle();
    }
    ~Listening() {
        controller.reset();
        main->runUntilIdle();
        PersistenceFlush::setBackgroundTarget(nullptr);
        MainActor::install(nullptr);
    }

    std::shared_ptr<ManualExecutor> main = std::make_shared<ManualExecutor>();
    UserDefaults defaults;
    test::FakeAudioHardware hardware;
    CountingReceiver receiver;
    Quiet quiet;
    test::QuietEvents events;
    PopSourcePolicy policy;
    PopEventBridge bridge;
    ListeningServices services;
    std::shared_ptr<BurlixController> controller;
};

void BM_AudioFanOutOf10msBuffer(benchmark::State& state) {
    Listening listening;
    std::vector<float> interleaved(480 * 2, 0.01f);  // 10 ms at 48 kHz, two channels
    const audio::InputBuffer buffer{interleaved.data(), interleaved.size() * sizeof(float), 2};
    const audio::TimeStamp stamp{true, 5'000'000'000};
    for (auto _ : state) {
        listening.hardware.deliver(std::span(&buffer, 1), stamp);
    }
    listening.main->runUntilIdle();
    state.counters["samples/buffer"] =
        double(listening.receiver.received.load()) / double(std::max<std::int64_t>(1, state.iterations()) * 4);
}
BENCHMARK(BM_AudioFanOutOf10msBuffer);

void BM_ShutdownWithCaptureRunning(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto listening = std::make_unique<Listening>();
        state.ResumeTiming();
        auto jobs = listening->controller->shutdown(false);
        benchmark::DoNotOptimize(jobs);
        state.PauseTiming();
        listening->main->runUntilIdle();
        listening.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ShutdownWithCaptureRunning)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace burlix
