#include "BurlixCore/recognizer/QuietBoost.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include "Platform/UserDefaults.h"

namespace burlix {
namespace {

struct SharedSettings {
    std::mutex lock;
    QuietBoost::Settings settings;  // guarded by lock
};

SharedSettings& sharedSettings() {
    static SharedSettings shared{{}, QuietBoost::read(UserDefaults::standard())};
    return shared;
}

constexpr double frameSeconds = 0.015;

}  // namespace

namespace QuietBoost {

Settings read(const UserDefaults& defaults) {
    Settings settings;
    settings.enabled = defaults.boolean(enabledKey).value_or(false);
    if (auto floor = defaults.number(floorKey); floor && std::isfinite(*floor)) {
        settings.floor = static_cast<float>(
            std::clamp(*floor, static_cast<double>(floorRange.lower), static_cast<double>(floorRange.upper)));
    }
    return settings;
}

Settings current() {
    auto& shared = sharedSettings();
    std::lock_guard guard(shared.lock);
    return shared.settings;
}

void reload(const UserDefaults& defaults) {
    Settings settings = read(defaults);
    auto& shared = sharedSettings();
    std::lock_guard guard(shared.lock);
    shared.settings = settings;
}

float gain(float power) {
    // 15 divided by the smallest normal float overflows single precision; the gain is held at the
    // largest finite float so that a zero or negative power still gives a finite gain.
    const double value = static_cast<double>(targetPower) /
                         static_cast<double>(std::max(power, std::numeric_limits<float>::min()));
    return static_cast<float>(std::min(value, static_cast<double>(std::numeric_limits<float>::max())));
}

float boostDB(float power) { return 20.0f * std::log10(gain(power)); }

}  // namespace QuietBoost

std::optional<QuietHit> QuietBoostTracker::consume(std::int64_t frameIndex, float power, float floor,
                                                   const std::optional<Candidate>& candidate,
                                                   const UnboostedScore& unboosted, std::int64_t capFrames) {
    std::optional<QuietHit> closed;
    if (best && (frameIndex - last > QuietBoost::gapFrames || frameIndex - start >= capFrames)) {
        closed = flush();
    }
    if (candidate) {
        const bool open = best.has_value();
        if (!open) start = frameIndex;
        last = frameIndex;
        if ((!open && candidate->score > -1) || (open && candidate->score > best->score)) {
            bestFrame = frameIndex;
            QuietHit hit;
            hit.frameIndex = start;
            hit.band = candidate->band;
            hit.label = candidate->label;
            hit.score = candidate->score;
            hit.cutoff = candidate->cutoff;
            hit.powerGate = candidate->powerGate;
            hit.power = power;
            hit.floor = floor;
            hit.targetPower = QuietBoost::targetPower;
            hit.durationSeconds = frameSeconds;
            hit.bestOffsetSeconds = 0;
            if (candidate->band == QuietHit::Band::boosted) {
                hit.unboostedScore = unboosted ? unboosted(candidate->label) : std::nullopt;
                hit.boostDB = QuietBoost::boostDB(power);
            } else {
                hit.unboostedScore = candidate->score;
                hit.boostDB = 0;
            }
            best = std::move(hit);
        }
    }
    return closed;
}

std::optional<QuietHit> QuietBoostTracker::flush() {
    if (!best) return std::nullopt;
    QuietHit hit = std::move(*best);
    best.reset();
    hit.durationSeconds = static_cast<double>(last - start + 1) * frameSeconds;
    hit.bestOffsetSeconds = static_cast<double>(bestFrame - start) * frameSeconds;
    return hit;
}

}  // namespace burlix
