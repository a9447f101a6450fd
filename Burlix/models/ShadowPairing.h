#pragma once
// ShadowPairing: how the live model and a shadow model agreed about one sound, and the plain
// matching state that decides it: per side, the detections still waiting for a partner. A
// detection pairs with the other side's closest waiting detection of the same sound within the
// window; one that waits longer than the window is given up as heard by its side only.
//
// A value without locking of its own (the shadow comparator runs it on its queue).
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Platform/Uuid.h"

namespace burlix {

struct ShadowPairing {
    enum class Side { live, shadow };

    // How the two models agreed about one sound, stored as its text.
    enum class Outcome {
        both,         // "both": both heard it
        liveOnly,     // "liveOnly"
        shadowOnly,   // "shadowOnly"
        shadowSound,  // "shadowSound": a sound only the shadow model knows
    };

    // One detection.
    struct Event {
        std::string sound;
        double at = 0;  // the detection's time on the uptime clock, seconds
        float confidence = 0;
        bool operator==(const Event&) const = default;
    };

    // One finished comparison.
    struct Result {
        using Event = ShadowPairing::Event;
        Outcome outcome = Outcome::both;
        // `both`: the live side's event; `liveOnly`, `shadowOnly`: the unpaired one;
        // `shadowSound`: the shadow's.
        Event event;
        bool component = false;  // the shadow detection was a component of a composite sound
        std::optional<Uuid> generation = std::nullopt;     // set by the comparator before delivery
        std::optional<double> completedAt = std::nullopt;  // `shadowSound`: when the sound completed
        bool operator==(const Result&) const = default;
    };

    explicit ShadowPairing(double window = 0.15) : window_(window) {}

    // Pairs the event with the other side's closest waiting event of the same sound within the
    // window (|difference| ≤ window; of equal ones the one waiting longest) and returns `both`
    // with the live side's event; else queues it and returns none.
    std::optional<Result> submit(Side side, const Event& event);
    // Gives up every waiting event more than the window before `now`: the live side's first,
    // each side in waiting order.
    std::vector<Result> expire(double now);
    // Forgets the waiting events of every other sound, without results.
    void retain(const std::set<std::string>& sounds);
    void clear();

    const std::vector<Event>& pending(Side side) const { return side == Side::live ? live_ : shadow_; }
    std::size_t pendingCount() const { return live_.size() + shadow_.size(); }

private:
    std::vector<Event>& list(Side side) { return side == Side::live ? live_ : shadow_; }

    double window_;
    std::vector<Event> live_;    // oldest submission first
    std::vector<Event> shadow_;  // oldest submission first
};

}  // namespace burlix
