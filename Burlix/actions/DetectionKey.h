#pragma once
// DetectionKey: one detection named by its sound and the uptime of its audio. The controller
// files capture tickets under it, and the compound router remembers the component detections a
// compound has claimed under it. Two keys are equal only when both fields are exactly equal; the
// times compare as numbers, so 0.0 and -0.0 are one key and hash alike.
#include <cstddef>
#include <functional>
#include <string>

namespace burlix {

struct DetectionKey {
    std::string sound;  // raw name of the sound
    double at = 0;      // uptime seconds of the detection

    bool operator==(const DetectionKey& other) const { return sound == other.sound && at == other.at; }
};

struct DetectionKeyHash {
    std::size_t operator()(const DetectionKey& key) const noexcept {
        // -0.0 equals 0.0, so both must hash as 0.0.
        const double at = key.at == 0 ? 0.0 : key.at;
        const std::size_t soundHash = std::hash<std::string>{}(key.sound);
        return soundHash ^ (std::hash<double>{}(at) + 0x9e3779b97f4a7c15ULL + (soundHash << 6) + (soundHash >> 2));
    }
};

}  // namespace burlix
