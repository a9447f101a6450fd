// Speed of the recogniser intake's worker halves: a native pop from its arrival on the native
// worker's queue through the ticket, the source policy, the timing tracker and the bridge's
// click (echo guard idle, a click emitter that does nothing) to the clip request and the hop to
// the main actor (goal: under 100 µs); and a live frame's copy and hop (goal: under 2 µs). The
// main actor's queue is drained outside the timed region.
#include <benchmark/benchmark.h>

#include <memory>

#include "Burlix/controller/BurlixControllerIntake.h"
#include "Platform/Dispatch.h"
#include "Platform/Log.h"

namespace burlix {
namespace {

class NullTicket final : public IntakeTicket {
public:
    Uuid id() const override { return id_; }
    std::string model() const override { return "standard"; }
    std::optional<std::string> modelName() const override { return std::nullopt; }
    void disposition(bool, const std::optional<std::string>&) override {}
    void record(DetectionRecordFields) override {}
    void beginAction(std::function<void(bool)> done) override { done(true); }
    void settleAction(const std::string&, const std::optional<ClipTag>&, const std::optional<std::string>&) override {}
    void complete(const SavedPop*) override {}

private:
    Uuid id_ = Uuid::random();
};

struct NullTickets final : IntakeTickets {
    std::shared_ptr<IntakeTicket> open(std::optional<std::string>, std::optional<std::string>) override {
        return std::make_shared<NullTicket>();
    }
};

// Takes each request as the worker would: it keeps it (here: drops it at once).
struct DroppingRequests final : ClipRequests {
    void capture(ClipRequest request) override { benchmark::DoNotOptimize(request.detectionID); }
    bool recordAtOnce(ClipRequest&) override { return false; }
    void pairCapture(PopEventSource, double, PairedRoviroInfo) override {}
    void endHeld(const Uuid&, double) override {}
};

struct Numbers final : DetectionNumbers {
    std::int64_t sent = 0;
    std::int64_t take() override { return ++sent; }
    void noteHandled(std::int64_t) override {}
};

void BM_NativePopWorkerHalf(benchmark::State& state) {
    Log::Capture quiet;
    auto main = std::make_shared<ManualExecutor>();
    MainActor::install(main);
    Intake::NativeDetectionWiring wiring;
    wiring.popSourcePolicy = std::make_shared<PopSourcePolicy>();
    wiring.timingTracker = std::make_shared<RecognizerTimingTracker>(0.125, 0.05);
    wiring.recognitionSettings = [] { return RoviroRecognizerSettings::defaults(); };
    wiring.eventBridge = std::make_shared<PopEventBridge>(
        0.125, 0.05, std::make_shared<PopRunawayProtection>(PopRunawayProtection::Configuration{5, 0.001}), [] { return true; });
    wiring.worker = std::make_shared<DroppingRequests>();
    wiring.popBlockedCaptures = std::make_shared<BlockedCaptureChoice>();
    wiring.sequenceClipSounds = std::make_shared<SequenceClipSounds>();
    wiring.barrier = std::make_shared<Numbers>();
    wiring.tickets = std::make_shared<NullTickets>();
    auto intake = Intake::makeNativeDetectionIntake(std::move(wiring));

    RoviroDetection pop;
    pop.label = "pop";
    pop.confidence = 0.97f;
    pop.power = 800;
    double at = 1.0;  // a second apart: never an echo, never a runaway
    std::int64_t count = 0;
    for (auto _ : state) {
        intake(pop, at, RoviroModelChoice::standard);
        at += 1.0;
        if (++count % 1024 == 0) {
            state.PauseTiming();
            main->runUntilIdle();
            quiet.clear();
            state.ResumeTiming();
        }
    }
    main->runUntilIdle();
    MainActor::install(nullptr);
}
BENCHMARK(BM_NativePopWorkerHalf);

void BM_LiveFrameWorkerHalf(benchmark::State& state) {
    auto main = std::make_shared<ManualExecutor>();
    MainActor::install(main);
    Intake::NativeReportsWiring wiring;
    auto intake = Intake::makeLiveFrameIntake(wiring);
    RoviroLiveFrame frame;
    double at = 1.0;
    std::int64_t count = 0;
    for (auto _ : state) {
        intake(frame, at, RoviroModelChoice::standard);
        at += 0.015;
        if (++count % 4096 == 0) {
            state.PauseTiming();
            main->runUntilIdle();
            state.ResumeTiming();
        }
    }
    main->runUntilIdle();
    MainActor::install(nullptr);
}
BENCHMARK(BM_LiveFrameWorkerHalf);

}  // namespace
}  // namespace burlix
