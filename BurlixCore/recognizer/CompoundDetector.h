#pragma once
// CompoundDetector: recognises one compound sound, a named sound made of component labels heard
// one after another within a time window, from a model's per-frame label probabilities. Fed one
// 15 ms frame at a time, it reports each component it hears (component detections) and, once a
// full sequence has been heard, the compound itself.
//
// A value type without locks; its owner (a native worker's queue) drives it.
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "BurlixCore/sound/ShadowCompositeConfiguration.h"

namespace burlix {

struct ShadowCompositeDetection {
    std::string sound;
    double at = 0;                   // first hit frame (component) or first part's at (compound)
    double completedAt = 0;          // firing frame (component) or last part's at (compound)
    double availableAt = 0;
    double decisionAvailableAt = 0;
    float confidence = 0;
    bool component = false;
    std::vector<ShadowCompositeDetection> components;  // the parts of a compound, in order

    // The largest completedAt of the parts, or its own without parts.
    double captureCompletedAt() const;

    bool operator==(const ShadowCompositeDetection&) const = default;
};

class CompoundDetector {
public:
    static constexpr double frameSeconds = 0.015;
    static constexpr double resetGap = 0.0225;       // more than one missed frame clears the state
    static constexpr double decisionDelay = 0.075;
    static constexpr double tolerance = 1e-9;

    explicit CompoundDetector(ShadowCompositeConfiguration configuration);

    // One frame: component detections first, then compound detections. A non-finite time or
    // power clears everything and returns nothing; a time that does not advance, or jumps by more
    // than 0.0225 s, clears the run state first.
    std::vector<ShadowCompositeDetection> process(double at, float power, const std::map<std::string, float>& probabilities);

    // Back to the state of a new detector (the configuration stays).
    void reset();

    const ShadowCompositeConfiguration& configuration() const { return configuration_; }
    const std::vector<ShadowCompositeDetection>& pending() const { return pending_; }
    const std::vector<ShadowCompositeDetection>& timeline() const { return timeline_; }
    double lastCompletion() const { return lastCompletion_; }
    std::optional<double> lastFrame() const { return lastFrame_; }
    bool isFresh() const;

private:
    struct State {
        std::int64_t streak = 0;
        std::int64_t below = 0;
        bool armed = true;
        double last = -std::numeric_limits<double>::infinity();
        double first = 0;
        float confidence = 0;
    };

    void clearRuns();
    std::optional<std::vector<std::size_t>> sequence(std::size_t end, double lower, double upper) const;

    ShadowCompositeConfiguration configuration_;
    std::map<std::string, State> states_;
    std::vector<ShadowCompositeDetection> pending_;
    std::vector<ShadowCompositeDetection> timeline_;
    double lastCompletion_;
    std::optional<double> lastFrame_;
};

}  // namespace burlix
