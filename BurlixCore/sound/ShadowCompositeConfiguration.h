#pragma once
// ShadowCompositeConfiguration: a compound sound ready for detection: its definition and the
// detection timing of each component sound. Whether its window and component timing fit the
// 8 s of captured history is the one question answered here.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "BurlixCore/sound/ShadowCompositeDefinition.h"

namespace burlix {

struct ModelCard;

struct ShadowCompositeConfiguration {
    // How one component is recognised.
    struct Component {
        float confidence = 0.95f;    // lowest probability of a hit frame
        float power = 100;           // frame power must be above this
        std::int64_t minFrames = 2;  // consecutive hit frames that confirm the component
        double rearmMs = 45;         // non-hit time after which it may fire again
        double refractoryMs = 120;   // least time between two firings

        bool operator==(const Component&) const = default;
    };

    ShadowCompositeDefinition definition;
    std::map<std::string, Component> components;  // by component label

    // The largest, over the components, of max((minFrames − 1) × 15 ms, refractoryMs / 1000) in
    // seconds: how long a component's detection may lag its sound; 0 without components.
    double reorderDelay() const;
    // True only when the window holds exactly two values and, with w the maximum in seconds and
    // d the longest component delay, max((minFrames - 1) × 15 ms, refractory), both
    // w + 0.45 ≤ 8 and w + 2 × d ≤ 7 hold (d is 0 without components).
    bool fitsCaptureHistory() const;

    // The compound definitions a card offers for a model with `labels`: its own composite, then
    // each settings entry's "composite" object in ascending sound order (named after its entry
    // when it has no name, used only when so named), keeping those valid for the labels and the
    // first of each name. None without a card.
    static std::vector<ShadowCompositeDefinition> definitions(const ModelCard* card, const std::set<std::string>& labels);

    bool operator==(const ShadowCompositeConfiguration&) const = default;
};

}  // namespace burlix
