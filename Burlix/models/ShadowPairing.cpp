#include "Burlix/models/ShadowPairing.h"

#include <cmath>

namespace burlix {

std::optional<ShadowPairing::Result> ShadowPairing::submit(Side side, const Event& event) {
    std::vector<Event>& others = list(side == Side::live ? Side::shadow : Side::live);
    auto best = others.end();
    double bestDifference = 0;
    for (auto candidate = others.begin(); candidate != others.end(); ++candidate) {
        if (candidate->sound != event.sound) continue;
        const double difference = std::fabs(candidate->at - event.at);
        if (!(difference <= window_)) continue;
        // Strictly closer only: among equal differences the one waiting longest wins.
        if (best == others.end() || difference < bestDifference) {
            best = candidate;
            bestDifference = difference;
        }
    }
    if (best == others.end()) {
        list(side).push_back(event);
        return std::nullopt;
    }
    Result result;
    result.outcome = Outcome::both;
    result.event = side == Side::live ? event : *best;
    others.erase(best);
    return result;
}

std::vector<ShadowPairing::Result> ShadowPairing::expire(double now) {
    std::vector<Result> results;
    for (Side side : {Side::live, Side::shadow}) {
        std::vector<Event>& events = list(side);
        std::vector<Event> kept;
        for (Event& event : events) {
            if (now - event.at > window_) {
                Result result;
                result.outcome = side == Side::live ? Outcome::liveOnly : Outcome::shadowOnly;
                result.event = std::move(event);
                results.push_back(std::move(result));
            } else {
                kept.push_back(std::move(event));
            }
        }
        events = std::move(kept);
    }
    return results;
}

void ShadowPairing::retain(const std::set<std::string>& sounds) {
    for (Side side : {Side::live, Side::shadow}) {
        std::erase_if(list(side), [&](const Event& event) { return !sounds.contains(event.sound); });
    }
}

void ShadowPairing::clear() {
    live_.clear();
    shadow_.clear();
}

}  // namespace burlix
