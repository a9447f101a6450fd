// Speed of the pop road: one submission through the bridge's checks with a click emitter that
// does nothing (goal: 5 µs or less), and, on a private Xvfb display, the time from a submission
// to the button press being flushed to the display by the real left click (goal: 1 ms or less;
// the 12 ms between press and release is the click itself and is not counted).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "Burlix/popgate/PopClickEmitter.h"
#include "Burlix/popgate/PopEventBridge.h"
#include "Platform/Log.h"
#include "tests/support/XvfbDisplay.h"

namespace burlix {
namespace {

using Steady = std::chrono::steady_clock;

std::shared_ptr<PopRunawayProtection> roomyProtection() {
    // Pops a second apart never come near a trip within a millisecond window.
    return std::make_shared<PopRunawayProtection>(PopRunawayProtection::Configuration{5, 0.001});
}

void BM_SubmitWithNoOpEmitter(benchmark::State& state) {
    Log::Capture quiet;  // measure the bridge, not the system log
    PopEventBridge bridge(0.125, 0.05, roomyProtection(), [] { return true; });
    double detectedAt = 1.0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(bridge.submitAcceptedPop(PopEventSource::talon, detectedAt));
        detectedAt += 1.0;
        if (static_cast<long>(detectedAt) % 4096 == 0) quiet.clear();
    }
}
BENCHMARK(BM_SubmitWithNoOpEmitter);

// Forwards to the X11 layer and notes when the press has been posted and flushed.
class PressStamp final : public InputEvents {
public:
    explicit PressStamp(InputEvents& real) : real_(real) {}
    bool isTrusted() override { return real_.isTrusted(); }
    std::optional<ScreenPoint> pointerLocation() override { return real_.pointerLocation(); }
    bool postButton(int button, bool pressed, int clickState) override {
        const bool posted = real_.postButton(button, pressed, clickState);
        if (pressed) pressedAt = Steady::now();
        return posted;
    }
    double doubleClickInterval() override { return real_.doubleClickInterval(); }
    Steady::time_point pressedAt;

private:
    InputEvents& real_;
};

void BM_SubmitToButtonDownOnXvfb(benchmark::State& state) {
    test::XvfbDisplay display;
    if (!display.started()) {
        state.SkipWithError(display.problem().c_str());
        return;
    }
    auto input = InputEvents::openDisplay(display.name());
    PressStamp stamped(*input);
    FakeClock clock;  // a second between clicks: never a double click, so nothing is written
    UserDefaults defaults;
    Log::Capture quiet;
    PopEventBridge bridge(0.125, 0.05, roomyProtection(),
                          [&] { return PopClickEmitter::emitLeftClick(stamped, defaults, clock); }, clock);
    double detectedAt = 1.0;
    for (auto _ : state) {
        const auto started = Steady::now();
        bridge.submitAcceptedPop(PopEventSource::talon, detectedAt);
        state.SetIterationTime(std::chrono::duration<double>(stamped.pressedAt - started).count());
        detectedAt += 1.0;
        clock.advance(1.0);
        quiet.clear();
    }
}
BENCHMARK(BM_SubmitToButtonDownOnXvfb)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace
}  // namespace burlix
