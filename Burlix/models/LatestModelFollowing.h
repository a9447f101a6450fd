#pragma once
// LatestModelFollowing: what the settings window's "Live model" and "Check catalog" rows read
// and change of the newest-model follower: its switch, its refresh interval, when it last
// refreshed the catalogue and why that failed, and the library's newest followable model and the newer held ones.
// The follower implements it; the rows know nothing else of it.
//
// Main actor.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Clock.h"
#include "Platform/Published.h"

namespace burlix {

class LatestModelFollowing {
public:
    // A model as the rows show it: its title and its optional description.
    struct Model {
        std::string title;
        std::optional<std::string> about;
    };

    // Hours between catalogue refreshes that the rows offer, in order.
    static constexpr std::array<double, 3> refreshChoices{1, 6, 24};

    virtual ~LatestModelFollowing() = default;
    virtual bool isEnabled() const = 0;
    // Turning it on switches to the newest model at once.
    virtual void setEnabled(bool enabled) = 0;
    virtual double refreshHours() const = 0;
    // Stores the interval and restarts the refresh loop.
    virtual void setRefreshHours(double hours) = 0;
    // When the last catalogue check ended, whether it came or failed.
    virtual std::optional<Clock::Date> lastRefresh() const = 0;
    // Why that check failed ("Could not resolve host: …"); none after one that came.
    virtual std::optional<std::string> catalogProblem() const = 0;
    virtual std::optional<Model> latestFollowable() const = 0;
    virtual std::vector<Model> heldNewerThanLatest() const = 0;
    // Told after any of the above changed.
    virtual ChangeNotice& changed() = 0;
};

}  // namespace burlix
