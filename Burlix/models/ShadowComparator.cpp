#include "Burlix/models/ShadowComparator.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Platform/Dispatch.h"

namespace burlix {

std::shared_ptr<ShadowComparator> ShadowComparator::make(std::shared_ptr<Executor> queue,
                                                         std::shared_ptr<Executor> deliveryQueue) {
    return std::shared_ptr<ShadowComparator>(new ShadowComparator(std::move(queue), std::move(deliveryQueue)));
}

ShadowComparator::ShadowComparator(std::shared_ptr<Executor> queue, std::shared_ptr<Executor> deliveryQueue)
    : queue_(std::move(queue)),
      deliveryQueue_(std::move(deliveryQueue)),
      deliveryEpoch_(Uuid::random()),
      since_(-std::numeric_limits<double>::infinity()) {}

void ShadowComparator::setOutcomeHandler(OutcomeHandler handler) {
    std::lock_guard guard(deliveryLock_);
    outcomeHandler_ = std::move(handler);
}

void ShadowComparator::configure(bool active, std::set<std::string> compared, std::set<std::string> shadowSounds,
                                 std::set<std::string> shadowComponents, Uuid generation, double since) {
    bool accepting = false;
    std::optional<Uuid> epochSlot;
    {
        std::lock_guard guard(deliveryLock_);
        if (suspendedGeneration_ != generation) suspendedGeneration_.reset();
        // A suspended generation is never accepted again.
        accepting = active && suspendedGeneration_ != generation;
        // Re-configuring the accepted generation keeps its results in flight deliverable.
        if (!accepting || acceptedGeneration_ != generation) deliveryEpoch_ = Uuid::random();
        acceptedGeneration_ = accepting ? std::optional<Uuid>(generation) : std::nullopt;
        epochSlot = deliveryEpoch_;
    }
    const Uuid epoch = *epochSlot;
    queue_->post([self = shared_from_this(), accepting, compared = std::move(compared),
                  shadowSounds = std::move(shadowSounds), shadowComponents = std::move(shadowComponents), generation,
                  since, epoch]() mutable {
        bool effective = accepting;
        {
            // A suspension or reset since the locked step leaves the configuration inactive.
            std::lock_guard guard(self->deliveryLock_);
            effective = effective && self->acceptedGeneration_ == generation && self->deliveryEpoch_ == epoch;
        }
        if (!(self->generation_ == generation && effective)) {
            self->pairing_.clear();
            self->progress_.clear();
        }
        self->pairing_.retain(compared);
        self->active_ = effective;
        std::set<std::string> onlyShadow = std::move(shadowSounds);
        onlyShadow.insert(shadowComponents.begin(), shadowComponents.end());
        for (const std::string& sound : compared) onlyShadow.erase(sound);
        self->compared_ = std::move(compared);
        self->shadowSounds_ = std::move(onlyShadow);
        self->shadowComponents_ = std::move(shadowComponents);
        self->generation_ = generation;
        self->comparisonEpoch_ = epoch;
        self->since_ = since;
    });
}

bool ShadowComparator::accepts(const Uuid& generation) {
    std::lock_guard guard(deliveryLock_);
    return acceptedGeneration_ == generation;
}

void ShadowComparator::submit(Side side, std::string sound, double at, float confidence, Uuid generation,
                              std::optional<double> completedAt) {
    if (!accepts(generation)) return;
    queue_->post([self = shared_from_this(), side, sound = std::move(sound), at, confidence, generation,
                  completedAt]() mutable {
        // `!(at >= since)` also turns away a time that is not a number.
        if (!self->active_ || self->generation_ != generation || !(at >= self->since_)) return;
        ShadowPairing::Event event{std::move(sound), at, confidence};
        if (side == Side::shadow && self->shadowSounds_.contains(event.sound)) {
            Result result;
            result.outcome = ShadowPairing::Outcome::shadowSound;
            result.component = self->shadowComponents_.contains(event.sound);
            result.completedAt = completedAt;
            result.event = std::move(event);
            self->report(std::move(result), generation);
            return;
        }
        if (!self->compared_.contains(event.sound)) return;
        if (auto paired = self->pairing_.submit(side, event)) {
            self->report(std::move(*paired), generation);
            return;
        }
        if (self->pairing_.pendingCount() > maximumPending) {
            // One side stopped reporting progress: give the generation up rather than grow.
            self->suspend(generation);
            self->clearPending();
        }
    });
}

void ShadowComparator::advance(Side side, double through, Uuid generation) {
    if (!accepts(generation)) return;
    queue_->post([self = shared_from_this(), side, through, generation] {
        if (!self->active_ || self->generation_ != generation || !(through >= self->since_)) return;
        auto [entry, inserted] = self->progress_.try_emplace(side, through);
        if (!inserted) entry->second = std::max(entry->second, through);
        if (self->progress_.size() < 2) return;
        // Give an event up only once both workers are past it, so a slow worker never makes
        // the other side's detections look unmatched.
        const double horizon = std::min(self->progress_[Side::live], self->progress_[Side::shadow]);
        for (Result& result : self->pairing_.expire(horizon)) {
            if (self->compared_.contains(result.event.sound)) self->report(std::move(result), generation);
        }
    });
}

void ShadowComparator::suspend(Uuid generation) {
    {
        std::lock_guard guard(deliveryLock_);
        if (acceptedGeneration_ == generation) {
            suspendedGeneration_ = generation;
            acceptedGeneration_.reset();
            deliveryEpoch_ = Uuid::random();
        }
    }
    queue_->post([self = shared_from_this(), generation] {
        if (self->generation_ == generation) self->clearPending();
    });
}

void ShadowComparator::reset() {
    {
        std::lock_guard guard(deliveryLock_);
        acceptedGeneration_.reset();
        suspendedGeneration_.reset();
        deliveryEpoch_ = Uuid::random();
    }
    queue_->post([self = shared_from_this()] {
        self->active_ = false;
        self->generation_.reset();
        self->comparisonEpoch_.reset();
        self->pairing_.clear();
        self->progress_.clear();
    });
}

void ShadowComparator::report(Result result, const Uuid& generation) {
    result.generation = generation;
    if (!comparisonEpoch_) return;
    deliveryQueue_->post([weak = weak_from_this(), result = std::move(result), epoch = *comparisonEpoch_] {
        auto self = weak.lock();
        if (!self) return;
        OutcomeHandler handler;
        {
            std::lock_guard guard(self->deliveryLock_);
            if (self->acceptedGeneration_ == result.generation && self->deliveryEpoch_ == epoch) {
                handler = self->outcomeHandler_;
            }
        }
        if (handler) handler(result);
    });
}

void ShadowComparator::clearPending() {
    active_ = false;
    pairing_.clear();
    progress_.clear();
}

}  // namespace burlix
