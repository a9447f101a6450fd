#pragma once
// ShadowCompositeConfiguration: a compound sound ready for detection: its definition and the
// detection timing of each component sound. Whether its window and component timing fit the
// 8 s of captured history is the one question answered here.
#include <cstdint>
#include <map>
#include <string>

#include "BurlixCore/sound/ShadowCompositeDefinition.h"

namespace burlix {

struct ShadowCompositeConfiguration {
    struct Component {
        float confidence = 0;
        float power = 0;
        std::int64_t minFrames = 2;
        double rearmMs = 45;
        double refractoryMs = 120;
        bool operator==(const Component&) const = default;
    };

    ShadowCompositeDefinition definition;
    std::map<std::string, Component> components;  // by component label

    // True only when the window holds exactly two values and, with w the maximum in seconds and
    // d the longest component delay, max((minFrames - 1) × 15 ms, refractory), both
    // w + 0.45 ≤ 8 and w + 2 × d ≤ 7 hold (d is 0 without components).
    bool fitsCaptureHistory() const;
};

}  // namespace burlix
