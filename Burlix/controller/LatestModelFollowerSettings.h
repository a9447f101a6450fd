#pragma once
// LatestModelFollowerSettings: the newest-model follower as the settings window's "Live model"
// and "Check catalog" rows see it. The switch and the interval are the follower's own published
// values (setting them stores and acts, as any other writer would); the newest followable model
// and the newer held ones are the follower's library's, shown by title and description.
// `changed()` is told whenever the follower or its library publishes anything the rows show.
//
// Main actor only, like the follower.
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "Burlix/models/LatestModelFollowing.h"

namespace burlix {

class LatestModelFollower;
class ModelLibrary;

class LatestModelFollowerSettings final : public LatestModelFollowing {
public:
    // Over `LatestModelFollower::shared()`, for the whole process.
    static LatestModelFollowerSettings& shared();

    LatestModelFollowerSettings(std::shared_ptr<LatestModelFollower> follower, const Clock& clock = Clock::system());
    ~LatestModelFollowerSettings() override;
    LatestModelFollowerSettings(const LatestModelFollowerSettings&) = delete;
    LatestModelFollowerSettings& operator=(const LatestModelFollowerSettings&) = delete;

    bool isEnabled() const override;
    void setEnabled(bool enabled) override;
    double refreshHours() const override;
    void setRefreshHours(double hours) override;
    std::optional<Clock::Date> lastRefresh() const override;
    std::optional<std::string> catalogProblem() const override;
    std::optional<Model> latestFollowable() const override;
    std::vector<Model> heldNewerThanLatest() const override;
    ChangeNotice& changed() override { return changed_; }

private:
    const std::shared_ptr<LatestModelFollower> follower_;
    const std::shared_ptr<ModelLibrary> library_;
    const Clock& clock_;  // what "now" is in the cards' titles
    ChangeNotice changed_;
    // Subscriptions to the follower's and the library's published values, ended on destruction.
    std::vector<std::function<void()>> unsubscribe_;
};

}  // namespace burlix
