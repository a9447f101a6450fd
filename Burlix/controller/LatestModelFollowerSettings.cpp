#include "Burlix/controller/LatestModelFollowerSettings.h"

#include "Burlix/controller/LatestModelFollower.h"
#include "BurlixCore/library/ModelLibrary.h"

namespace burlix {

namespace {

LatestModelFollowing::Model shown(const ModelCard& card, const Clock& clock) {
    return LatestModelFollowing::Model{card.title(clock), card.about()};
}

// Subscribes `notice` to every assignment of `value`; gives the step that ends it.
template <typename T>
std::function<void()> forward(Published<T>& value, ChangeNotice& notice) {
    const auto token = value.subscribe([&notice](const T&) { notice.send(); });
    return [&value, token] { value.unsubscribe(token); };
}

}  // namespace

LatestModelFollowerSettings& LatestModelFollowerSettings::shared() {
    static LatestModelFollowerSettings settings(LatestModelFollower::shared().shared_from_this());
    return settings;
}

LatestModelFollowerSettings::LatestModelFollowerSettings(std::shared_ptr<LatestModelFollower> follower,
                                                         const Clock& clock)
    : follower_(std::move(follower)), library_(follower_->library()), clock_(clock) {
    unsubscribe_.push_back(forward(follower_->isEnabled, changed_));
    unsubscribe_.push_back(forward(follower_->refreshHours, changed_));
    unsubscribe_.push_back(forward(follower_->lastRefresh, changed_));
    // The newest and held models come from the installed folder and the catalogue together.
    unsubscribe_.push_back(forward(library_->installed, changed_));
    unsubscribe_.push_back(forward(library_->catalog, changed_));
    unsubscribe_.push_back(forward(library_->lastCatalogCheck, changed_));  // when and how a check ended
    const auto token = library_->changed.subscribe([this] { changed_.send(); });
    unsubscribe_.push_back([library = library_, token] { library->changed.unsubscribe(token); });
}

LatestModelFollowerSettings::~LatestModelFollowerSettings() {
    for (const auto& end : unsubscribe_) end();
}

bool LatestModelFollowerSettings::isEnabled() const { return *follower_->isEnabled; }

void LatestModelFollowerSettings::setEnabled(bool enabled) { follower_->isEnabled.set(enabled); }

double LatestModelFollowerSettings::refreshHours() const { return *follower_->refreshHours; }

void LatestModelFollowerSettings::setRefreshHours(double hours) { follower_->refreshHours.set(hours); }

// Any check counts, the model menu's too: the time shown is that of the check whose outcome is.
std::optional<Clock::Date> LatestModelFollowerSettings::lastRefresh() const {
    const auto& check = *library_->lastCatalogCheck;
    return check ? std::optional(check->at) : std::nullopt;
}

std::optional<std::string> LatestModelFollowerSettings::catalogProblem() const { return library_->catalogProblem(); }

std::optional<LatestModelFollowing::Model> LatestModelFollowerSettings::latestFollowable() const {
    const auto latest = library_->latestFollowable();
    if (!latest) return std::nullopt;
    return shown(*latest, clock_);
}

std::vector<LatestModelFollowing::Model> LatestModelFollowerSettings::heldNewerThanLatest() const {
    std::vector<Model> held;
    for (const ModelCard& card : library_->heldNewerThanLatest()) held.push_back(shown(card, clock_));
    return held;
}

}  // namespace burlix
