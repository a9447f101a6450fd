#include "Burlix/controller/PartnerSequence.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace burlix {

namespace {

constexpr double minusInfinity = -std::numeric_limits<double>::infinity();
// Two notes of one call differ by no more than this (seconds).
constexpr double sameCallTolerance = 1e-6;
// Separation bounds are widened by this much (seconds), so a frame on the boundary counts.
constexpr double separationSlack = 0.0001;
// Nothing is pruned sooner than this after the last advance (seconds).
constexpr double minimumKeep = 10;

}  // namespace

PartnerSequence::PartnerSequence() : watermark_(minusInfinity), epochStart_(minusInfinity) {}

void PartnerSequence::reset(double at) {
    anchors_.clear();
    earlyReports_.clear();
    pendingEvents_.clear();
    completedCalls_.clear();
    completedGroups_.clear();
    relaxedTimes_.clear();
    sequence_ = SoundSequence{};
    beforePending_ = SoundSequence{};
    watermark_ = at;
    epochStart_ = at;
}

void PartnerSequence::noteCall(double at) {
    if (!std::isfinite(at) || !(at > watermark_)) return;
    for (const Anchor& anchor : anchors_) {
        if (std::abs(anchor.at - at) <= sameCallTolerance) return;
    }
    Anchor anchor{at, std::nullopt};
    if (auto early = earlyReports_.find(at); early != earlyReports_.end()) {
        anchor.report = early->second;
        earlyReports_.erase(early);
    }
    anchors_.push_back(std::move(anchor));
}

void PartnerSequence::noteReport(const PartnerLookback::Report& report, double at) {
    if (!std::isfinite(at) || !(at > epochStart_)) return;
    for (Anchor& anchor : anchors_) {
        if (std::abs(anchor.at - at) <= sameCallTolerance) {
            anchor.report = report;
            return;
        }
    }
    if (at > watermark_) earlyReports_[at] = report;
}

std::vector<double> PartnerSequence::pendingCallTimes() const {
    std::vector<double> times;
    for (const Event& event : pendingEvents_) {
        if (event.strict) times.push_back(event.at);
    }
    return times;
}

std::optional<std::vector<double>> PartnerSequence::completedEventTimes(double at, double tolerance) const {
    for (const auto& [callAt, eventTimes] : completedGroups_) {
        if (std::abs(callAt - at) < tolerance) return eventTimes;
    }
    return std::nullopt;
}

std::vector<PartnerSequence::Step> PartnerSequence::advance(double now, const RoviroSoundSettings& settings,
                                                            double cooldown, const PartnerPredicate& partnerAllowed) {
    if (!std::isfinite(now) || !(now > watermark_)) return {};

    const double minSep = lookback.minSeparationMs / 1000 - separationSlack;
    const double maxSep = lookback.maxSeparationMs / 1000 + separationSlack;

    // Heard calls that are due, then the partner frames of every reported call.
    std::vector<Event> events;
    for (const Anchor& anchor : anchors_) {
        if (anchor.at > watermark_ && anchor.at <= now) events.push_back({anchor.at, true});
    }
    const auto qualifies = [&](const Anchor& anchor, const PartnerLookback::Partner& partner, float gate) {
        const double frameAt = anchor.at + partner.offset;
        if (!(frameAt > watermark_) || !(frameAt > epochStart_) || !(frameAt <= now)) return false;
        const double distance = std::abs(partner.offset);
        if (!(distance >= minSep) || !(distance <= maxSep)) return false;
        if (!allows(lookback.direction, partner.offset)) return false;
        if (!(partner.score >= lookback.minScore)) return false;
        const float powerGate = lookback.powerMode == PartnerLookbackSettings::PowerMode::fraction
                                    ? lookback.minPowerFraction * gate
                                    : lookback.minPower;
        if (!(partner.power >= powerGate)) return false;
        // A frame this close to a heard call is that call, not a partner.
        for (const Anchor& other : anchors_) {
            if (std::abs(other.at - frameAt) < minSep) return false;
        }
        return !partnerAllowed || partnerAllowed(frameAt);
    };
    for (const Anchor& anchor : anchors_) {
        if (!anchor.report) continue;
        for (const auto& partner : {anchor.report->before, anchor.report->after}) {
            if (partner && qualifies(anchor, *partner, anchor.report->gate)) {
                events.push_back({anchor.at + partner->offset, false});
            }
        }
    }
    std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
        if (a.at != b.at) return a.at < b.at;
        return a.strict && !b.strict;
    });

    const std::int64_t requiredCalls = settings.requiredCalls;
    const auto groupHoldsStrict = [&] {
        return std::any_of(pendingEvents_.begin(), pendingEvents_.end(), [](const Event& e) { return e.strict; });
    };
    const auto groupHoldsRelaxed = [&] {
        return std::any_of(pendingEvents_.begin(), pendingEvents_.end(), [](const Event& e) { return !e.strict; });
    };

    std::vector<Step> steps;
    for (const Event& event : events) {
        std::vector<double> discarded;
        const auto abandonGroup = [&] {
            discarded = pendingCallTimes();
            sequence_ = beforePending_;
            pendingEvents_.clear();
        };
        const auto pairingCheck = [&] {
            const double gap = event.at - pendingEvents_.front().at;
            if (!(gap >= minSep && gap <= maxSep)) abandonGroup();
        };

        if (event.strict) {
            if (requiredCalls == 2 && groupHoldsRelaxed()) pairingCheck();
        } else {
            if (requiredCalls < 2) continue;
            const bool alreadyUsed = std::any_of(relaxedTimes_.begin(), relaxedTimes_.end(),
                                                 [&](double used) { return std::abs(used - event.at) < minSep; });
            if (alreadyUsed) continue;
            relaxedTimes_.push_back(event.at);
            if (!pendingEvents_.empty()) {
                if (groupHoldsStrict()) {
                    if (requiredCalls == 2) pairingCheck();
                } else {
                    // A partner frame never joins a group of partner frames alone.
                    abandonGroup();
                }
            }
        }

        const SoundSequence before = sequence_;
        const SoundSequence::Result result = sequence_.accept(event.at, settings, cooldown);
        if (result.kind == SoundSequence::Result::Kind::progress && result.count == 1) {
            beforePending_ = before;
            for (double callAt : pendingCallTimes()) discarded.push_back(callAt);
            pendingEvents_ = {event};
        } else if (result.kind != SoundSequence::Result::Kind::ignored) {
            pendingEvents_.push_back(event);
        }

        Step step;
        step.at = event.at;
        step.result = result;
        step.callTimes = pendingCallTimes();
        for (const Event& pending : pendingEvents_) step.eventTimes.push_back(pending.at);
        step.discardedCallTimes = std::move(discarded);
        step.span = sequence_.lastSpan;
        step.miss = sequence_.lastMiss;
        if (result.kind == SoundSequence::Result::Kind::complete) {
            completedCalls_.insert(completedCalls_.end(), step.callTimes.begin(), step.callTimes.end());
            for (double callAt : step.callTimes) completedGroups_[callAt] = step.eventTimes;
            pendingEvents_.clear();
        }
        steps.push_back(std::move(step));
    }

    watermark_ = now;

    // Everything older than the horizon can no longer pair with anything still to come.
    const double callWindow = SoundSequence::window(settings.callWindowSeconds);
    const double cooldownSeconds = std::isnan(cooldown) ? 0 : std::max(cooldown, 0.0);
    const double keep =
        std::max(minimumKeep, 2 * lookback.maxSeparationMs / 1000 + cooldownSeconds + 2 * callWindow);
    const double horizon = now - keep;
    std::erase_if(anchors_, [&](const Anchor& anchor) { return anchor.at < horizon; });
    std::erase_if(earlyReports_, [&](const auto& entry) { return !(entry.first > now); });
    std::erase_if(completedCalls_, [&](double at) { return at < horizon; });
    std::erase_if(relaxedTimes_, [&](double at) { return at < horizon; });
    std::erase_if(completedGroups_, [&](const auto& entry) { return !(entry.first >= horizon); });
    return steps;
}

}  // namespace burlix
