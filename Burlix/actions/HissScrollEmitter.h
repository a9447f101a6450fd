#pragma once
// HissScrollEmitter: turns a held hiss into smooth scrolling. Each hiss frame is a control update
// (active or not, a speed level, whether scrolling may act, the direction and top speed); while
// the hiss lasts a 60 Hz timer eases the speed toward the newest proposal and posts the whole
// pixels due. Scrolling ends when a frame says so, and on its own 0.2 s after the last frame, so
// a recogniser that falls silent never leaves the page running away.
//
// Everything runs on the emitter's own serial queue; the public calls wait for it. The
// controller keeps two: the live one the hiss frames drive and one for the scroll preview.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "Burlix/actions/ActionPorts.h"
#include "Burlix/audio/HissScrollSettings.h"
#include "Platform/Dispatch.h"
#include "Platform/InputEvents.h"

namespace burlix {

// The speed of a running scroll and the fraction of a pixel not posted yet. All 0 when idle.
struct HissScrollMotion {
    bool isActive = false;
    double currentSpeedLevel = 0;  // eased, 0 … 1
    double targetSpeedLevel = 0;   // the newest proposal, 0 … 1
    double residualPixels = 0;

    // Advances by `elapsedSeconds` (limited to 0 … 1/30 s): the speed eases toward the target
    // with a 25 ms time constant and the pixels of that step are added to the residual. Returns
    // the whole pixels to post now (the residual keeps the fraction), or none.
    std::optional<std::int32_t> emit(double elapsedSeconds, const HissScrollSettings& settings);

    bool operator==(const HissScrollMotion&) const = default;
};

namespace HissScrollMapping {
// Signed pixels for a speed level over a time step: step (0 … 0.1 s) × top speed (0 … 5000
// px/s) × level (0 … 1, NaN as 0); positive scrolling up. Never NaN.
double pixelDelta(float speedLevel, double elapsedSeconds, const HissScrollSettings& settings);
}  // namespace HissScrollMapping

class HissScrollEmitter final : public HissScrollEmitting {
public:
    // Posts a scroll of the given pixels; false when it did not go out.
    using Poster = std::function<bool(std::int32_t pixels)>;
    // Scrolls through `input`; false when it is not trusted or for 0 pixels.
    static Poster inputPoster(InputEvents& input);
    // The same through the shared input layer, opened at the first scroll.
    static Poster inputPoster();

    static constexpr double tickSeconds = 1.0 / 60;
    // Scrolling stops this long after the last control update.
    static constexpr double controlTimeoutSeconds = 0.2;

    // On a queue of its own, labelled with the bundle identifier followed by ".hiss-scroll".
    explicit HissScrollEmitter(Poster post);
    // On `target` (tests pass a manual executor; its clock times the ticks).
    HissScrollEmitter(Poster post, std::shared_ptr<Executor> target);
    // Stops the timer; nothing is posted afterwards.
    ~HissScrollEmitter() override;
    HissScrollEmitter(const HissScrollEmitter&) = delete;
    HissScrollEmitter& operator=(const HissScrollEmitter&) = delete;

    void handle(bool isActive, float speedLevel, bool isEnabled, const HissScrollSettings& settings) override;
    // Stops scrolling and forgets the last control update.
    void reset() override;
    // `handler` runs on the emitter's queue after a post failed and scrolling stopped.
    void setFailureHandler(std::function<void()> handler) override;

    // What the queue holds now (for the views and tests).
    HissScrollMotion motion();
    bool isTimerRunning();

private:
    struct State;
    SerialQueue queue_;
    std::shared_ptr<State> state_;
};

}  // namespace burlix
