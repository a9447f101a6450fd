#pragma once
// CluckRejectionReasons: why a cluck, or any other sound of the generic matcher, did not fire on a
// frame where the model heard it, with short and long texts for the interface.
//
// confidence, power, cooldown, speech and stability (mask 0x67) are the sound's own shortcomings;
// background, pop and otherSound (mask 0x98) mean another sound blocked it. The recogniser never
// sets `speech`: the controller does, when a sound's speech gate holds it.
#include <string>

#include "BurlixCore/support/OptionSet.h"
#include "BurlixCore/sound/RoviroSound.h"

namespace burlix {

struct CluckRejectionReasons : OptionSet<CluckRejectionReasons> {
    using OptionSet::OptionSet;

    static const CluckRejectionReasons confidence;  // a probability threshold was missed
    static const CluckRejectionReasons power;       // a power threshold was missed
    static const CluckRejectionReasons cooldown;    // in its cooldown or restart cooldown
    static const CluckRejectionReasons background;  // a background veto or blocker was active
    static const CluckRejectionReasons pop;         // a pop veto or blocker was active
    static const CluckRejectionReasons speech;      // held by its speech gate
    static const CluckRejectionReasons stability;   // not yet long enough at both thresholds
    static const CluckRejectionReasons otherSound;  // another blocker was active

    // The members' short texts for `sound`, in the order confidence, power, stability, cooldown,
    // background, pop, speech, otherSound, joined with ", "; empty for no members.
    std::string summary(const RoviroSound& sound) const;
    // The members' sentences in the same order, joined with one space.
    std::string explanation(const RoviroSound& sound) const;
    // The summary for the cluck.
    std::string summary() const;
};

inline constexpr CluckRejectionReasons CluckRejectionReasons::confidence{1};
inline constexpr CluckRejectionReasons CluckRejectionReasons::power{2};
inline constexpr CluckRejectionReasons CluckRejectionReasons::cooldown{4};
inline constexpr CluckRejectionReasons CluckRejectionReasons::background{8};
inline constexpr CluckRejectionReasons CluckRejectionReasons::pop{16};
inline constexpr CluckRejectionReasons CluckRejectionReasons::speech{32};
inline constexpr CluckRejectionReasons CluckRejectionReasons::stability{64};
inline constexpr CluckRejectionReasons CluckRejectionReasons::otherSound{128};

}  // namespace burlix
