#pragma once
// CompoundActionRouter: decides, when a component sound of a live compound is about to act,
// whether its own action runs now, never, or only if no compound claims that detection before a
// deadline. It remembers the component detections that completed compounds have claimed.
//
// A plain value owned by the controller; main actor only.
#include <unordered_set>
#include <vector>

#include "Burlix/actions/DetectionKey.h"
#include "BurlixCore/sound/ShadowCompositeConfiguration.h"

namespace burlix {

class CompoundActionRouter {
public:
    using Key = DetectionKey;

    struct Route {
        enum class Kind { perform, suppress, deferUntil };
        Kind kind = Kind::perform;
        double deadline = 0;  // uptime, for `deferUntil`

        static Route perform() { return {Kind::perform, 0}; }
        static Route suppress() { return {Kind::suppress, 0}; }
        static Route deferUntil(double deadline) { return {Kind::deferUntil, deadline}; }
        bool operator==(const Route&) const = default;
    };

    // Claims are pruned to 16 s behind the routed detection on every call.
    static constexpr double claimKeepSeconds = 16;

    // The component detections claimed by completed compounds.
    std::unordered_set<Key, DetectionKeyHash> completed;

    // Prunes old claims, then answers for the detection `key` among the live `configurations`
    // (each holding exactly two window values): `perform` when no configuration contains the
    // sound or one gives it its own action; `suppress` when all say `none` or a compound has
    // already claimed it; otherwise `deferUntil` its time plus the longest maximum window of the
    // deferring configurations.
    Route route(const Key& key, const std::vector<ShadowCompositeConfiguration>& configurations);
};

}  // namespace burlix
