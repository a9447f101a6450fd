#include "BurlixCore/recognizer/RoviroLiveSampler.h"

#include <algorithm>
#include <cmath>

namespace burlix {

RoviroLiveThreshold RoviroLiveThreshold::lane(const RoviroSound& sound, const RoviroRecognizerSettings& settings,
                                              const RoviroSoundMap<RoviroSoundSettings>& soundSettings) {
    if (sound.rawValue() == "pop") return {settings.popProbabilityThreshold, settings.popPowerThreshold};
    if (auto found = soundSettings.find(sound); found != soundSettings.end()) {
        return {found->second.confidence, found->second.power};
    }
    const auto defaults = RoviroSoundSettings::defaults(sound);
    return {defaults.confidence, defaults.power};
}

std::optional<RoviroLiveFrame> RoviroLiveSampler::process(std::int64_t frameIndex, float power,
                                                          const RoviroSoundMap<float>& probabilities,
                                                          const RoviroSoundMap<RoviroLiveThreshold>& thresholds,
                                                          const std::optional<std::string>& winner) {
    const bool loud = std::isfinite(power) && power > 15;
    RoviroSoundSet matching;
    if (loud && !probabilities.empty()) {
        for (const auto& [sound, threshold] : thresholds) {
            auto found = probabilities.find(sound);
            if (found == probabilities.end()) continue;
            const float probability = found->second;
            const bool usable = std::isfinite(threshold.confidence) && threshold.confidence >= 0 &&
                                threshold.confidence <= 1 && std::isfinite(threshold.power) && threshold.power >= 0;
            if (usable && std::isfinite(probability) && probability >= threshold.confidence &&
                power >= threshold.power) {
                matching.insert(sound);
            }
        }
    }
    for (const auto& sound : matching) lastMatches[sound] = frameIndex;
    matchedSincePublish.insert(matching.begin(), matching.end());
    if (loud) {
        for (const auto& [sound, probability] : probabilities) {
            if (!std::isfinite(probability)) continue;
            float& peak = peaks.try_emplace(sound, 0.0f).first->second;
            peak = std::max(peak, std::clamp(probability, 0.0f, 1.0f));
        }
    }
    if (frameIndex - lastPublishedFrame < publishFrames) return std::nullopt;
    lastPublishedFrame = frameIndex;
    RoviroLiveFrame row{frameIndex, power,   probabilities,        thresholds,
                        std::move(matching), lastMatches, winner, std::move(peaks),
                        std::move(matchedSincePublish)};
    peaks.clear();
    matchedSincePublish.clear();
    return row;
}

}  // namespace burlix
