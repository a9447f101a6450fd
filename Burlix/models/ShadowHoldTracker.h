#pragma once
// ShadowHoldTracker: the holds that sounds of a shadow model open while they last, so that a
// clip of such a sound can still be captured when the sound ends, although nothing acted on it.
// A hold opens with the shadow detection of a continuous sound, ends when the shadow hears the
// sound stop, and may carry a held clip capture under its id.
//
// A plain value owned by the controller; main actor only.
#include <optional>
#include <string>
#include <vector>

#include "Platform/Uuid.h"

namespace burlix {

class ShadowHoldTracker {
public:
    // Holds that do not capture are forgotten once a newer hold opens more than this many
    // seconds after them.
    static constexpr double keepSeconds = 8;

    struct Hold {
        Uuid id;
        std::string sound;
        double at = 0;  // uptime of the shadow detection that opened it
        std::optional<double> releasedAt;
        bool capturing = false;
        bool operator==(const Hold&) const = default;
    };

    // Opens a hold, then forgets every hold that does not capture and began more than
    // `keepSeconds` before `at`.
    void began(const std::string& sound, double at);
    // Ends the open holds of `sound` that began at or before `at`; the ids of those capturing.
    std::vector<Uuid> release(const std::string& sound, double at);
    // Turns the hold of exactly this detection into a capturing one and returns it.
    std::optional<Hold> capture(const std::string& sound, double at);
    // Forgets the holds of exactly this detection.
    void discard(const std::string& sound, double at);
    // Forgets every hold; the ids of those that were capturing, in order.
    std::vector<Uuid> reset();

    const std::vector<Hold>& holds() const { return holds_; }

private:
    std::vector<Hold> holds_;  // oldest first
};

}  // namespace burlix
