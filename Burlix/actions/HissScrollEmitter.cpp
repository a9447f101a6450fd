#include "Burlix/actions/HissScrollEmitter.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "Platform/Bundle.h"

namespace burlix {

namespace {

// A speed level as a number in 0 … 1; NaN counts as 0.
double clampedLevel(double level) {
    if (std::isnan(level)) return 0;
    return std::clamp(level, 0.0, 1.0);
}

constexpr double easingSeconds = 0.025;
constexpr double longestStepSeconds = 1.0 / 30;
constexpr double longestMappedStepSeconds = 0.1;
constexpr double fastestPixelsPerSecond = 5000;

}  // namespace

double HissScrollMapping::pixelDelta(float speedLevel, double elapsedSeconds, const HissScrollSettings& settings) {
    // max/min with the bound first turn a NaN step or top speed into 0.
    const double step = std::min(std::max(0.0, elapsedSeconds), longestMappedStepSeconds);
    const double fastest = std::min(std::max(0.0, settings.maximumPixelsPerSecond), fastestPixelsPerSecond);
    const double pixels = (std::isnan(step) ? 0 : step) * (std::isnan(fastest) ? 0 : fastest) * clampedLevel(speedLevel);
    return settings.direction == HissScrollDirection::up ? pixels : -pixels;
}

std::optional<std::int32_t> HissScrollMotion::emit(double elapsedSeconds, const HissScrollSettings& settings) {
    if (!isActive) return std::nullopt;
    const double step = std::min(std::max(0.0, elapsedSeconds), longestStepSeconds);
    if (!(step > 0)) return std::nullopt;
    currentSpeedLevel += (targetSpeedLevel - currentSpeedLevel) * (1 - std::exp(-step / easingSeconds));
    residualPixels += HissScrollMapping::pixelDelta(static_cast<float>(currentSpeedLevel), step, settings);
    const double whole = std::clamp(std::trunc(residualPixels),
                                    static_cast<double>(std::numeric_limits<std::int32_t>::min()),
                                    static_cast<double>(std::numeric_limits<std::int32_t>::max()));
    if (whole == 0) return std::nullopt;
    residualPixels -= whole;
    return static_cast<std::int32_t>(whole);
}

HissScrollEmitter::Poster HissScrollEmitter::inputPoster(InputEvents& input) {
    return [&input](std::int32_t pixels) { return pixels != 0 && input.isTrusted() && input.postScroll(pixels); };
}

HissScrollEmitter::Poster HissScrollEmitter::inputPoster() {
    return [](std::int32_t pixels) { return inputPoster(InputEvents::shared())(pixels); };
}

// Touched only on the emitter's queue.
struct HissScrollEmitter::State : std::enable_shared_from_this<State> {
    State(Poster poster, std::shared_ptr<Executor> queue) : post(std::move(poster)), target(std::move(queue)) {}

    Poster post;
    std::shared_ptr<Executor> target;  // the queue, for the timer and its clock
    std::function<void()> failureHandler;
    std::unique_ptr<Timer> timer;
    HissScrollMotion motion;
    HissScrollSettings settings;
    std::optional<double> lastControlUpdate;  // uptime seconds
    std::optional<double> lastTick;           // uptime seconds

    double now() const { return target->clock().uptime(); }

    void startTimer() {
        if (timer) return;
        lastTick = now();
        timer = std::make_unique<Timer>(target, tickSeconds, tickSeconds, [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->tick();
        });
    }

    void stopTimer() {
        // Safe from the timer's own firing: the firing keeps what it runs alive.
        timer.reset();
        lastTick.reset();
    }

    void clearMotion() { motion = HissScrollMotion{}; }

    void tick() {
        const double at = now();
        if (!lastControlUpdate || at - *lastControlUpdate > controlTimeoutSeconds) {
            clearMotion();
            stopTimer();
            return;
        }
        const double elapsed = lastTick ? at - *lastTick : tickSeconds;
        lastTick = at;
        const auto pixels = motion.emit(elapsed, settings);
        if (!pixels) return;
        if (!post(*pixels)) {
            auto handler = failureHandler;
            clearMotion();
            stopTimer();
            if (handler) handler();
        }
    }
};

HissScrollEmitter::HissScrollEmitter(Poster post)
    : queue_(std::string(Bundle::identifier) + ".hiss-scroll"),
      state_(std::make_shared<State>(std::move(post), queue_.executor())) {}

HissScrollEmitter::HissScrollEmitter(Poster post, std::shared_ptr<Executor> target)
    : queue_(std::string(Bundle::identifier) + ".hiss-scroll", std::move(target)),
      state_(std::make_shared<State>(std::move(post), queue_.executor())) {}

HissScrollEmitter::~HissScrollEmitter() {
    queue_.sync([state = state_] { state->stopTimer(); });
}

void HissScrollEmitter::handle(bool isActive, float speedLevel, bool isEnabled, const HissScrollSettings& settings) {
    queue_.sync([state = state_, isActive, speedLevel, isEnabled, settings] {
        state->settings = settings;
        state->lastControlUpdate = state->now();
        const double speed = clampedLevel(speedLevel);
        if (isEnabled && isActive && speed > 0) {
            // A start jumps straight to the proposed speed instead of easing up from 0.
            if (!state->motion.isActive) state->motion.currentSpeedLevel = speed;
            state->motion.isActive = true;
            state->motion.targetSpeedLevel = speed;
            state->startTimer();
        } else {
            state->clearMotion();
            state->stopTimer();
        }
    });
}

void HissScrollEmitter::reset() {
    queue_.sync([state = state_] {
        state->clearMotion();
        state->stopTimer();
        state->lastControlUpdate.reset();
    });
}

void HissScrollEmitter::setFailureHandler(std::function<void()> handler) {
    queue_.sync([state = state_, handler = std::move(handler)]() mutable { state->failureHandler = std::move(handler); });
}

HissScrollMotion HissScrollEmitter::motion() {
    return queue_.sync([state = state_] { return state->motion; });
}

bool HissScrollEmitter::isTimerRunning() {
    return queue_.sync([state = state_] { return state->timer != nullptr; });
}

}  // namespace burlix
