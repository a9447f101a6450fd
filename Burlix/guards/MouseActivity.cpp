#include "Burlix/guards/MouseActivity.h"

#include <algorithm>

#include "Platform/Clock.h"
#include "Platform/Dispatch.h"
#include "Platform/InputActivity.h"

namespace burlix {

namespace {

template <typename T>
void keepNewest(std::vector<T>& entries, std::size_t count) {
    if (entries.size() > count) entries.erase(entries.begin(), entries.end() - static_cast<std::ptrdiff_t>(count));
}

}  // namespace

MouseActivity& MouseActivity::shared() {
    static MouseActivity* activity = new MouseActivity(
        [] { return Clock::system().uptime(); }, [] { return PointerActivitySource::shared().pointer(); },
        []() -> std::optional<double> {
            const auto idle = PointerActivitySource::shared().idleSeconds();
            if (!idle) return std::nullopt;
            return Clock::system().uptime() - *idle;
        });
    return *activity;
}

MouseActivity::MouseActivity(std::function<double()> clock, Pointer pointer, LastInput lastInput)
    : clock_(std::move(clock)), pointer_(std::move(pointer)), lastInput_(std::move(lastInput)) {}

MouseActivity::~MouseActivity() = default;

void MouseActivity::start(std::shared_ptr<Executor> target) {
    if (timer_) return;
    sample();
    // The timer's handler dies with the timer, which this object owns.
    timer_ = std::make_unique<Timer>(target ? std::move(target) : MainActor::executor(), sampleSeconds, sampleSeconds,
                                     [this] { sample(); });
}

void MouseActivity::sample() {
    const double now = clock_();
    const auto position = pointer_ ? pointer_() : std::nullopt;
    const auto latestInput = lastInput_ ? lastInput_() : std::nullopt;

    if (latestInput && (inputs_.empty() || *latestInput > inputs_.back() + 0.001)) {
        inputs_.push_back(*latestInput);
        keepNewest(inputs_, maximumEntries);
    }
    if (position && lastLocation_ && *lastLocation_ != *position && lastPoll_) {
        moves_.push_back({*lastPoll_, now});
        keepNewest(moves_, maximumEntries);
    }
    if (!firstPoll_) firstPoll_ = now;
    lastPoll_ = now;
    if (position) lastLocation_ = position;

    std::vector<std::function<void()>> due;
    std::erase_if(observations_, [&](auto& observation) {
        if (observation.first > now) return false;
        due.push_back(std::move(observation.second));
        return true;
    });
    for (auto& callback : due) callback();
}

std::optional<double> MouseActivity::idleSeconds(double t) const {
    if (lastPoll_ && t > *lastPoll_) return 0.0;
    for (auto move = moves_.rbegin(); move != moves_.rend(); ++move) {
        if (move->earliest <= t) return std::max(t - move->latest, 0.0);
    }
    return std::nullopt;
}

double MouseActivity::idleSecondsAtLeast(double t) const {
    if (const auto idle = idleSeconds(t)) return *idle;
    if (firstPoll_ && lastPoll_ && t <= *lastPoll_) return std::max(t - *firstPoll_, 0.0);
    return 0;
}

std::optional<double> MouseActivity::inputIdleSeconds(double t) const {
    if (!firstPoll_ || !lastPoll_ || t < *firstPoll_ - 0.2 || t > *lastPoll_ + 0.2) return std::nullopt;
    for (auto entry = inputs_.rbegin(); entry != inputs_.rend(); ++entry) {
        if (*entry <= t) return std::max(t - *entry, 0.0);
    }
    return std::nullopt;
}

void MouseActivity::waitForSample(double t, std::function<void()> callback) {
    if (lastPoll_ && *lastPoll_ >= t) {
        callback();
        return;
    }
    observations_.emplace_back(t, std::move(callback));
}

void MouseActivity::waitForNextSample(std::function<void()> callback) {
    // A sample taken at this very uptime is the next one too.
    observations_.emplace_back(clock_(), std::move(callback));
}

}  // namespace burlix
