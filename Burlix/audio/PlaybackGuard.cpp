#include "Burlix/audio/PlaybackGuard.h"

#include <algorithm>
#include <cmath>

namespace burlix {

bool PlaybackGuard::State::isPlaying(double at) const {
    if (externalSince && at >= *externalSince) return true;
    const auto inside = [at](const Interval& interval) { return interval.start <= at && at < interval.end; };
    return std::ranges::any_of(intervals, inside) || std::ranges::any_of(externalIntervals, inside);
}

bool PlaybackGuard::State::overlaps(double from, double through) const {
    if (externalSince && through >= *externalSince) return true;
    const auto touches = [&](const Interval& interval) { return interval.end > from && interval.start <= through; };
    return std::ranges::any_of(intervals, touches) || std::ranges::any_of(externalIntervals, touches);
}

Uuid PlaybackGuard::State::beginOwnPlayback(double duration, double at) {
    const Uuid token = Uuid::random();
    if (!std::isfinite(at)) return token;
    const double length = std::isfinite(duration) && duration >= 0 ? duration : 0;
    ++generation;
    changedAt = at;
    intervals.push_back(Interval{at, (at + length) + ownPlaybackTail, token});
    prune(at);
    return token;
}

void PlaybackGuard::State::endOwnPlayback(const Uuid& token, double at) {
    if (!std::isfinite(at) || intervals.empty()) return;
    const auto found = std::ranges::find_if(intervals, [&](const Interval& interval) { return interval.owner == token; });
    if (found == intervals.end() || at < found->start) return;
    const double candidate = std::min(at + ownPlaybackTail, found->end);
    if (candidate != found->end) {
        found->end = candidate;
        ++generation;
        changedAt = at;
    }
    found->owner.reset();
    prune(at);
}

void PlaybackGuard::State::endExternal(double at) {
    if (!std::isfinite(at) || !externalSince) return;
    ++generation;
    changedAt = at;
    externalIntervals.push_back(Interval{*externalSince, at + externalTail, std::nullopt});
    externalSince.reset();
    prune(at);
}

void PlaybackGuard::State::beginExternal(double start) {
    if (!std::isfinite(start) || externalSince) return;
    ++generation;
    changedAt = start;
    externalSince = start;
}

void PlaybackGuard::State::prune(double now) {
    const auto expired = [now](const Interval& interval) { return interval.end < now - retention; };
    std::erase_if(intervals, expired);
    std::erase_if(externalIntervals, expired);
}

std::mutex& PlaybackGuard::lock() {
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}

PlaybackGuard::State& PlaybackGuard::stateLocked() {
    static State* state = new State;
    return *state;
}

PlaybackGuard::State PlaybackGuard::snapshot() {
    std::lock_guard guard(lock());
    return stateLocked();
}

bool PlaybackGuard::isPlaying(const Clock& clock) {
    const double now = clock.uptime();
    std::lock_guard guard(lock());
    return stateLocked().isPlaying(now);
}

void PlaybackGuard::beginExternal(const Clock& clock) {
    std::lock_guard guard(lock());
    stateLocked().beginExternal(clock.uptime() - externalLead);
}

void PlaybackGuard::endExternal(const Clock& clock) {
    std::lock_guard guard(lock());
    stateLocked().endExternal(clock.uptime());
}

Uuid PlaybackGuard::beginOwnPlayback(double duration, const Clock& clock) {
    std::lock_guard guard(lock());
    return stateLocked().beginOwnPlayback(duration, clock.uptime());
}

void PlaybackGuard::endOwnPlayback(const Uuid& token, const Clock& clock) {
    std::lock_guard guard(lock());
    stateLocked().endOwnPlayback(token, clock.uptime());
}

}  // namespace burlix
