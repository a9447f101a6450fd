#include "Burlix/popgate/PopEventBridge.h"

#include <fmt/printf.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "Burlix/audio/PopSafetyLog.h"
#include "Burlix/popgate/PopClickEmitter.h"
#include "Platform/Bundle.h"

namespace burlix {

namespace {

std::string optionalText(std::optional<float> value, const char* format) {
    return value ? fmt::sprintf(format, static_cast<double>(*value)) : std::string("unknown");
}

std::string_view sourceLogText(PopEventSource source, std::optional<PopRecognizerIdentity> identity) {
    if (identity == PopRecognizerIdentity::nativeRoviro) return "native-roviro";
    return rawValue(source);
}

}  // namespace

std::string PopSuppression::reason() const {
    switch (kind) {
        case Kind::duplicate:
            if (first == PopRecognizerIdentity::korvath) return "Korvath heard it first";
            return std::string(caseName(first)) + " heard it first";
        case Kind::invalid: return "stale or invalid detection time";
        case Kind::sourcePolicy: return "pop source policy";
        case Kind::recorder: return "Roviro recorder recording";
        case Kind::typing: return "typing guard";
        case Kind::speech: return "speech guard (Quennivar)";
        case Kind::meeting: return "meeting guard";
        case Kind::runawayStopped: return "runaway stop";
        case Kind::runawayLimit: return "runaway limit";
        case Kind::echo: return "same recognizer's echo";
        case Kind::sequence: return "pop sequence call ignored";
    }
    return "stale or invalid detection time";
}

// --- source policy ----------------------------------------------------------------------------

bool PopSourcePolicy::shouldAct(PopEventSource source) const {
    std::lock_guard guard(lock_);
    if (emergencyStopped_) {
        switch (source) {
            case PopEventSource::native: return nativeEnabled_;
            case PopEventSource::talon: return true;
            case PopEventSource::roviro: return false;
        }
        return false;
    }
    switch (source) {
        case PopEventSource::roviro: return roviroEnabled_;
        case PopEventSource::talon: return roviroEnabled_ || !nativeEnabled_;
        case PopEventSource::native: return nativeEnabled_;
    }
    return false;
}

void PopSourcePolicy::setNativeEnabled(bool enabled) {
    std::lock_guard guard(lock_);
    nativeEnabled_ = enabled;
}
void PopSourcePolicy::setRoviroEnabled(bool enabled) {
    std::lock_guard guard(lock_);
    roviroEnabled_ = enabled;
}
void PopSourcePolicy::setEmergencyStopped(bool stopped) {
    std::lock_guard guard(lock_);
    emergencyStopped_ = stopped;
}
bool PopSourcePolicy::nativeEnabled() const {
    std::lock_guard guard(lock_);
    return nativeEnabled_;
}
bool PopSourcePolicy::roviroEnabled() const {
    std::lock_guard guard(lock_);
    return roviroEnabled_;
}
bool PopSourcePolicy::emergencyStopped() const {
    std::lock_guard guard(lock_);
    return emergencyStopped_;
}

// --- bridge -----------------------------------------------------------------------------------

PopEventBridge::ClickEmitter PopEventBridge::defaultClickEmitter() {
    return [] { return PopClickEmitter::emitLeftClick(); };
}

PopEventBridge::PopEventBridge(double matchWindow, double sameSourceEchoWindow,
                               std::shared_ptr<PopRunawayProtection> runawayProtection, ClickEmitter clickEmitter,
                               const Clock& clock)
    : gate_(matchWindow, sameSourceEchoWindow),
      runawayProtection_(std::move(runawayProtection)),
      clickEmitter_(std::move(clickEmitter)),
      clock_(clock),
      log_(popSafetyLogger()),
      sequenceSettings_(RoviroSoundSettings::defaults(RoviroSound::pop)) {
    std::lock_guard guard(runawayProtection_->lock());
    diagnosticWindowDuration_ = runawayProtection_->configurationWhileLocked().windowDuration;
}

PopEventBridge::PopEventBridge()
    : PopEventBridge(0.125, 0.05, std::make_shared<PopRunawayProtection>(PopRunawayProtection::Configuration{5, 5.0})) {}

PopEventBridge::SubmissionOutcome PopEventBridge::submitAcceptedPop(PopEventSource source, double detectedAt,
                                                                    std::optional<PopRecognizerIdentity> recognizerIdentity,
                                                                    std::optional<float> confidence,
                                                                    std::optional<float> powerDBFS,
                                                                    std::optional<float> power,
                                                                    std::optional<float> powerThreshold,
                                                                    const std::function<void()>& beforeClick) {
    std::lock_guard clickGuard(clickLock_);
    auto refuse = [](PopSuppression suppression, RunawayHandler handler = {}) {
        return SubmissionOutcome{{PopEventResult::suppressed(), suppression}, std::move(handler)};
    };

    bool wasTripped = false;
    {
        std::lock_guard guard(runawayProtection_->lock());
        wasTripped = runawayProtection_->trippedWhileLocked();
    }
    // Nothing of an unusable time may reach any state below (minus zero counts as zero).
    if (!std::isfinite(detectedAt) || detectedAt < 0) return refuse(PopSuppression::of(PopSuppression::Kind::invalid));
    // A latched stop holds back Roviro only; the other recognisers stay available.
    if (source == PopEventSource::roviro && wasTripped)
        return refuse(PopSuppression::of(PopSuppression::Kind::runawayStopped));
    if (source != PopEventSource::talon && suppression_) {
        if (auto suppression = suppression_(source, detectedAt)) return refuse(*suppression);
    }

    const auto admitted = gate_.admit(source, detectedAt, recognizerIdentity);
    if (admitted.kind == PopEventGate::Decision::Kind::echo) return refuse(PopSuppression::of(PopSuppression::Kind::echo));
    if (admitted.kind == PopEventGate::Decision::Kind::duplicate) return refuse(PopSuppression::duplicate(admitted.first));

    auto decision = PopRunawayProtection::Decision::allow;
    if (!wasTripped) {
        std::optional<PopRunawayProtection::Incident> incident;
        {
            std::lock_guard guard(runawayProtection_->lock());
            std::tie(decision, incident) = runawayProtection_->evaluateWhileLocked(detectedAt, source);
        }
        if (incident && runawayProtection_->onTrip()) runawayProtection_->onTrip()(*incident);
        if (decision == PopRunawayProtection::Decision::reject) {
            // A refused pop leaves no trace in the gate.
            gate_.discardUnclickedPop(source, detectedAt, recognizerIdentity);
            return refuse(PopSuppression::of(PopSuppression::Kind::runawayLimit));
        }
    }

    std::erase_if(recentLogicalPopTimes_,
                  [&](double earlier) { return detectedAt - earlier >= diagnosticWindowDuration_; });
    recentLogicalPopTimes_.push_back(detectedAt);
    const auto count = static_cast<long>(recentLogicalPopTimes_.size());
    const auto rateText = fmt::sprintf("%.1f", static_cast<double>(count) / diagnosticWindowDuration_);
    const auto windowText = fmt::sprintf("%.3g", diagnosticWindowDuration_);
    const auto sourceText = sourceLogText(source, recognizerIdentity);

    RunawayHandler handler;
    if (decision == PopRunawayProtection::Decision::trip) {
        log_.fault(fmt::sprintf("Runaway Roviro stop latched source=%s count=%ld window=%ss rate=%s/s", sourceText,
                                count, windowText, rateText));
        handler = runawayHandler_;
        if (source == PopEventSource::roviro) {
            gate_.discardUnclickedPop(PopEventSource::roviro, detectedAt, recognizerIdentity);
            return refuse(PopSuppression::of(PopSuppression::Kind::runawayLimit), std::move(handler));
        }
    }

    if (sequenceSettings_.requiredCalls >= 2) {
        const auto step = sequence_.accept(detectedAt, sequenceSettings_, sequenceCooldown_);
        if (step.kind == SoundSequence::Result::Kind::progress) {
            const int needed = static_cast<int>(std::min<std::int64_t>(sequenceSettings_.requiredCalls, 3));
            return {{PopEventResult::sequenceProgress(step.count, needed), std::nullopt}, std::move(handler)};
        }
        if (step.kind == SoundSequence::Result::Kind::ignored)
            return refuse(PopSuppression::of(PopSuppression::Kind::sequence), std::move(handler));
    }

    if (beforeClick) beforeClick();
    if (!clickEmitter_()) return {{PopEventResult::clickFailed(), std::nullopt}, std::move(handler)};
    const auto identity = recognizerIdentity.value_or(derivedIdentity(source));
    log_.notice(fmt::sprintf(
        "Accepted pop source=%s recognizer=%s confidence=%s power=%s floor=%s powerDBFS=%s count=%ld window=%ss rate=%s/s",
        sourceText, caseName(identity), optionalText(confidence, "%.3f"), optionalText(power, "%.1f"),
        optionalText(powerThreshold, "%.1f"), optionalText(powerDBFS, "%.1f"), count, windowText, rateText));
    return {{PopEventResult::clicked(), std::nullopt}, std::move(handler)};
}

void PopEventBridge::updateRunawaySettings(const PopRunawaySettings& settings) {
    const auto pauseAfter = std::clamp<std::int64_t>(settings.tripCount, 2, 30);
    const double window = std::clamp(std::isfinite(settings.windowDuration) ? settings.windowDuration : 5.0, 1.0, 30.0);
    // The stop latches on the pause-after-th pop within the window.
    const PopRunawayProtection::Configuration configuration{
        settings.tripCount >= 3 ? static_cast<int>(pauseAfter - 1) : 1, window};

    bool tripped = false;
    {
        std::lock_guard clickGuard(clickLock_);
        {
            std::lock_guard guard(runawayProtection_->lock());
            if (runawayProtection_->configurationWhileLocked() == configuration) return;
        }
        runawayProtection_->update(configuration);
        recentLogicalPopTimes_.clear();
        diagnosticWindowDuration_ = window;
        std::lock_guard guard(runawayProtection_->lock());
        tripped = runawayProtection_->trippedWhileLocked();
    }
    log_.notice(fmt::sprintf("Runaway pop safety settings changed pauseAfter=%ld window=%ss state=%s",
                             static_cast<long>(pauseAfter), fmt::sprintf("%.3g", window), tripped ? "latched" : "armed"));
}

void PopEventBridge::resetRunawayProtection() {
    bool wasTripped = false;
    {
        std::lock_guard clickGuard(clickLock_);
        {
            std::lock_guard guard(runawayProtection_->lock());
            wasTripped = runawayProtection_->trippedWhileLocked();
            runawayProtection_->rearmWhileLocked();
        }
        recentLogicalPopTimes_.clear();
    }
    if (wasTripped) log_.notice("Runaway pop safety rearmed");
}

void PopEventBridge::updateSequenceSettings(const RoviroSoundSettings& settings, double cooldown) {
    std::lock_guard clickGuard(clickLock_);
    sequenceSettings_ = settings;
    sequenceCooldown_ = cooldown;
    resetSequenceWhileLocked();
}

void PopEventBridge::resetSequence() {
    std::lock_guard clickGuard(clickLock_);
    resetSequenceWhileLocked();
}

void PopEventBridge::resetSequenceWhileLocked() {
    sequence_.starts.clear();
    sequence_.blockedUntil = -std::numeric_limits<double>::infinity();
    sequence_.lastStart = std::max(sequence_.lastStart, clock_.uptime());
}

void PopEventBridge::setSuppressionHook(SuppressionHook hook) {
    std::lock_guard clickGuard(clickLock_);
    suppression_ = std::move(hook);
}

void PopEventBridge::setRunawayHandler(RunawayHandler handler) {
    std::lock_guard clickGuard(clickLock_);
    runawayHandler_ = std::move(handler);
}

}  // namespace burlix
