#include "BurlixCore/sound/ShadowCompositeConfiguration.h"

#include <algorithm>

namespace burlix {

namespace {
constexpr double frameSeconds = 0.015;         // one recogniser frame
constexpr double historySeconds = 8;           // captured audio kept before a detection
constexpr double completionMarginSeconds = 0.45;
constexpr double confirmationBudgetSeconds = 7;
}  // namespace

double ShadowCompositeConfiguration::reorderDelay() const {
    double delay = 0;
    for (const auto& [label, component] : components) {
        delay = std::max({delay, static_cast<double>(component.minFrames - 1) * frameSeconds,
                          component.refractoryMs / 1000});
    }
    return delay;
}

bool ShadowCompositeConfiguration::fitsCaptureHistory() const {
    if (definition.pairWindowMs.size() != 2) return false;
    const double window = definition.pairWindowMs[1] / 1000;
    return window + completionMarginSeconds <= historySeconds && window + 2 * reorderDelay() <= confirmationBudgetSeconds;
}

}  // namespace burlix
