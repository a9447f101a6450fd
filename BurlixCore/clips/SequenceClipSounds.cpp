#include "BurlixCore/clips/SequenceClipSounds.h"

#include <algorithm>
#include <numeric>
#include <utility>

namespace burlix {

std::set<std::string> SequenceClipSounds::sounds(const RoviroSoundMap<RoviroSoundSettings>& settings) {
    std::set<std::string> admitted;
    for (const auto& [sound, soundSettings] : settings) {
        if (soundSettings.requiredCalls <= 1) continue;
        if (sound.isContinuous() || !sound.usesRecognitionSettings() || sound.isBlockerOnly()) continue;
        admitted.insert(sound.rawValue());
    }
    return admitted;
}

void SequenceClipSounds::replace(std::set<std::string> sounds) {
    std::lock_guard guard(lock_);
    sounds_ = std::move(sounds);
}

bool SequenceClipSounds::contains(const std::string& rawName) const {
    std::lock_guard guard(lock_);
    return sounds_.contains(rawName);
}

std::vector<std::size_t> sequenceFilingOrder(std::span<const double> triggerUptimes) {
    std::vector<std::size_t> order(triggerUptimes.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return triggerUptimes[a] < triggerUptimes[b]; });
    return order;
}

bool sequenceHoldExpired(std::int64_t totalSamples, std::int64_t startSample, std::int64_t sampleCount) {
    // Differences first: the running count and a capture's position only grow, so neither
    // subtraction overflows for any real stream.
    return (totalSamples - startSample) - sampleCount > sequenceHoldLimitSamples;
}

}  // namespace burlix
