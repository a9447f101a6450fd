#include "Burlix/controller/LatestModelFollower.h"

#include <algorithm>
#include <cmath>

#include "BurlixCore/telemetry/CPULedgerPublications.h"
#include "Burlix/controller/ControlledController.h"
#include "BurlixCore/library/ModelLibrary.h"
#include "BurlixCore/sound/CaptureNameAdmission.h"
#include "Platform/Log.h"
#include "Platform/UserDefaults.h"

namespace burlix {

namespace {

double storedRefreshHours(const UserDefaults& defaults) {
    const std::optional<double> stored = defaults.number(LatestModelFollower::refreshHoursKey);
    // Zero, a negative value, NaN or infinity would make the loop spin or never refresh.
    if (!stored || !std::isfinite(*stored) || *stored <= 0) return LatestModelFollower::defaultRefreshHours;
    return *stored;
}

}  // namespace

LatestModelFollower& LatestModelFollower::shared() {
    static const std::shared_ptr<LatestModelFollower> follower =
        make(ModelLibrary::shared(), UserDefaults::standard(),
             [] { return sessionController ? sessionController() : nullptr; }, CPULedgerPublications::shared());
    return *follower;
}

std::shared_ptr<LatestModelFollower> LatestModelFollower::make(std::shared_ptr<ModelLibrary> library,
                                                               UserDefaults& defaults, ControllerSource controller,
                                                               PublicationCounters& counters) {
    std::shared_ptr<LatestModelFollower> follower(
        new LatestModelFollower(std::move(library), defaults, std::move(controller), counters));
    const std::weak_ptr<LatestModelFollower> weak = follower;
    follower->isEnabled.setEffect([weak](const bool&) {
        const auto self = weak.lock();
        if (!self) return;
        const bool enabled = *self->isEnabled;
        (void)self->defaults_.set(enabledKey, enabled);
        // Not compared with the old value: setting true again starts another pass.
        if (enabled) {
            MainActor::async([self] { self->follow(); });
        }
    });
    follower->refreshHours.setEffect([weak](const double&) {
        const auto self = weak.lock();
        if (!self) return;
        (void)self->defaults_.set(refreshHoursKey, *self->refreshHours);
        self->restart();
    });
    return follower;
}

LatestModelFollower::LatestModelFollower(std::shared_ptr<ModelLibrary> library, UserDefaults& defaults,
                                         ControllerSource controller, PublicationCounters& counters)
    : isEnabled(defaults.boolean(enabledKey).value_or(false), "LatestModelFollower.isEnabled", counters),
      refreshHours(storedRefreshHours(defaults), "LatestModelFollower.refreshHours", counters),
      lastRefresh(std::nullopt, "LatestModelFollower.lastRefresh", counters),
      library_(std::move(library)),
      defaults_(defaults),
      controller_(std::move(controller)) {}

LatestModelFollower::~LatestModelFollower() {
    if (catalogChange_) library_->catalog.unsubscribe(*catalogChange_);
    if (nap_ && napExecutor_) napExecutor_->cancel(*nap_);
}

void LatestModelFollower::start() {
    if (catalogChange_) library_->catalog.unsubscribe(*catalogChange_);
    const std::weak_ptr<LatestModelFollower> weak = weak_from_this();
    // Every later change counts, whatever its content; the pass runs after the notice returns.
    catalogChange_ = library_->catalog.subscribe([weak](const std::vector<ModelCard>&) {
        MainActor::async([weak] {
            if (const auto self = weak.lock()) self->follow();
        });
    });
    restart();
}

void LatestModelFollower::restart() {
    if (nap_ && napExecutor_) napExecutor_->cancel(*nap_);
    nap_.reset();
    const std::uint64_t loop = ++loop_;
    // The interval is fixed for this loop; a later change reaches it only through a restart.
    const double intervalSeconds = *refreshHours * 3600.0;
    const std::weak_ptr<LatestModelFollower> weak = weak_from_this();
    MainActor::async([weak, loop, intervalSeconds] {
        if (const auto self = weak.lock(); self && self->loop_ == loop) self->refreshThenFollow(loop, intervalSeconds);
    });
}

void LatestModelFollower::refreshThenFollow(std::uint64_t loop, double intervalSeconds) {
    const std::weak_ptr<LatestModelFollower> weak = weak_from_this();
    library_->refreshCatalog([weak, loop, intervalSeconds] {
        const auto self = weak.lock();
        if (!self) return;
        // A loop replaced meanwhile still finishes this step, then ends.
        self->lastRefresh.set(MainActor::executor()->clock().now());
        self->follow([weak, loop, intervalSeconds] {
            const auto follower = weak.lock();
            if (!follower || follower->loop_ != loop) return;
            const double deadline = MainActor::executor()->clock().continuous() + intervalSeconds;
            follower->sleepUntil(loop, intervalSeconds, deadline);
        });
    });
}

void LatestModelFollower::sleepUntil(std::uint64_t loop, double intervalSeconds, double deadline) {
    if (loop_ != loop) return;
    const std::shared_ptr<Executor> executor = MainActor::executor();
    const double remaining = deadline - executor->clock().continuous();
    if (remaining <= 0) {
        nap_.reset();
        refreshThenFollow(loop, intervalSeconds);
        return;
    }
    const std::weak_ptr<LatestModelFollower> weak = weak_from_this();
    napExecutor_ = executor;
    nap_ = executor->postAfter(std::min(remaining, longestNapSeconds), [weak, loop, intervalSeconds, deadline] {
        if (const auto self = weak.lock()) self->sleepUntil(loop, intervalSeconds, deadline);
    });
}

bool LatestModelFollower::isLatestLive() const {
    ControlledController* controller = controller_ ? controller_() : nullptr;
    if (controller == nullptr || controller->roviroModel() != RoviroModelChoice::trained) return false;
    const std::optional<std::string> active = library_->activeName();
    if (!active) return false;
    const std::optional<ModelCard> latest = library_->latestFollowable();
    return latest && latest->name == *active;
}

void LatestModelFollower::follow(std::function<void()> done) {
    const auto finish = [&done] {
        if (done) done();
    };
    if (!*isEnabled || isSwitching_) return finish();
    const std::optional<ModelCard> latest = library_->latestFollowable();
    if (!latest) return finish();
    if (isLatestLive()) return finish();

    isSwitching_ = true;
    Log::line("Auto-latest: switching to " + CaptureNameAdmission::modelOutput(latest->name));
    // Following is not read again: a switch that has begun completes even if it was turned off.
    library_->use(latest->name, [self = shared_from_this(), done = std::move(done)](bool succeeded) {
        if (succeeded) {
            if (ControlledController* controller = self->controller_ ? self->controller_() : nullptr) {
                controller->setRoviroModel(RoviroModelChoice::trained, true);
            }
        }
        self->isSwitching_ = false;
        if (done) done();
    });
}

void LatestModelFollower::liveModelChosenByHand() {
    if (*isEnabled && !isLatestLive()) isEnabled.set(false);
}

}  // namespace burlix
