// The partner path of horse-call doubles: the recogniser's lookback reports, the waits that let it
// catch up before the partner sequence advances, following clip playback, acting on the steps when
// the lookback rule is live, and comparing the two rules for every heard call.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

#include "Burlix/controller/BurlixController.h"
#include "Burlix/controller/DetectionPorts.h"
#include "Burlix/audio/PlaybackGuard.h"
#include "Platform/Dispatch.h"

namespace burlix {

namespace {

// Two times name one call when they lie this close (seconds).
constexpr double sameCallTolerance = 0.02;
// How long the recogniser may take to judge the audio of a wait (seconds).
constexpr double partnerJudgedTimeout = 2.0;
// Beyond the lookback's reach, the report's wait also covers this much (seconds).
constexpr double reportWaitPadding = 0.05;

bool holdsTimeNear(const std::vector<double>& times, double at) {
    return std::any_of(times.begin(), times.end(), [at](double time) { return std::abs(time - at) < sameCallTolerance; });
}

json::Value partnerJSON(const std::optional<PartnerLookback::Partner>& partner) {
    return partner ? partner->logJSON() : json::Value();
}

}  // namespace

void BurlixController::synchronizePartnerPlayback() {
    // Partner evidence heard while a clip plays is the clip, not the user: a playback change drops
    // everything the partner path holds.
    const PlaybackGuard::State state = partnerPlaybackState ? partnerPlaybackState() : PlaybackGuard::snapshot();
    if (state.generation == partnerPlaybackGeneration) return;
    partnerPlaybackGeneration = state.generation;
    partnerPlaybackFloor = std::max(partnerPlaybackFloor, state.changedAt);
    ++partnerEpoch;

    const RoviroSound& horse = RoviroSound::horseCall;
    if (*partnerLookbackLive && settingsFor(horse).requiredCalls == 2) {
        if (auto pending = pendingSequences.find(horse); pending != pendingSequences.end() && pending->second.note) {
            offerIncompleteSequence(horse, pending->second);
        }
        recordLone(horse);
        pendingLoneCall.erase(horse);
    }
    for (const auto& [time, note] : std::map<double, std::string>(pendingPartnerNotes)) {
        auto call = partnerCalls.find(time);
        if (call == partnerCalls.end()) continue;
        offerFalsePositive(horse.rawValue(), time, call->second.confidence, std::nullopt, "true_positive", note,
                           std::nullopt, std::nullopt, std::nullopt, {});
    }
    pendingPartnerNotes.clear();
    partnerCalls.clear();
    handledPartnerCalls.clear();
    countedCallTimes.clear();
    partnerSequence.reset(partnerPlaybackFloor);
}

void BurlixController::notePartnerSequenceCall(double at) { partnerSequence.noteCall(at); }

void BurlixController::resetPartnerSequence(double at) { partnerSequence.reset(at); }

void BurlixController::schedulePartnerAdvance(double through, double deadline) {
    if (!waitForPartnerAdvance) {
        std::weak_ptr<BurlixController> weak = weak_from_this();
        waitForPartnerAdvance = [weak](double judgedThrough, std::function<void(bool)> done) {
            auto controller = weak.lock();
            if (!controller) return;
            controller->waitUntilJudged(judgedThrough, partnerJudgedTimeout, [done = std::move(done)](bool caughtUp) {
                MainActor::async([done, caughtUp] { done(caughtUp); });
            });
        };
    }
    const std::int64_t epoch = partnerEpoch;
    std::weak_ptr<BurlixController> weak = weak_from_this();
    waitForPartnerAdvance(deadline, [weak, epoch, through](bool caughtUp) {
        auto controller = weak.lock();
        if (!controller) return;
        controller->synchronizePartnerPlayback();
        // A wait that timed out does not advance.
        if (controller->partnerEpoch == epoch && caughtUp) controller->advancePartner(through);
    });
}

PartnerSequence::PartnerPredicate BurlixController::partnerPredicate() {
    const RoviroSound& horse = RoviroSound::horseCall;
    const RoviroSoundSettings settings = settingsFor(horse);
    const SpeechGate gate = speechGateFor(horse);
    const bool speechGated = (gate == SpeechGate::silero || gate == SpeechGate::both) &&
                             effectiveBlockers(horse).contains(RoviroSound::speech);
    const double speechTail = settings.blockDuration(RoviroSound::speech);
    PlaybackGuard::State playback = partnerPlaybackState ? partnerPlaybackState() : PlaybackGuard::snapshot();
    RecorderActivity::State recording;
    {
        RecorderActivity& recorder = recorderActivity();
        std::lock_guard guard(recorder.lock);
        recording = recorder.state;
    }
    SpeechActivityGate* speech = speechGated ? collaborators_.detection.speechActivity : nullptr;
    const double floor = partnerPlaybackFloor;
    return [playback = std::move(playback), recording = std::move(recording), speech, speechTail,
            floor](double frameAt) {
        if (!(frameAt >= floor)) return false;
        if (playback.externalSince && !(frameAt < *playback.externalSince)) return false;
        for (const auto* intervals : {&playback.intervals, &playback.externalIntervals}) {
            for (const PlaybackGuard::Interval& interval : *intervals) {
                if (!(frameAt < interval.start || frameAt >= interval.end)) return false;
            }
        }
        if (recording.began && !(frameAt < *recording.began)) return false;
        for (auto interval = recording.intervals.rbegin(); interval != recording.intervals.rend(); ++interval) {
            if (frameAt >= interval->first && frameAt <= interval->second) return false;
        }
        return speech == nullptr || !speech->shouldGateHistoricalSpeech(frameAt, speechTail);
    };
}

void BurlixController::advancePartner(double through) {
    synchronizePartnerPlayback();
    {
        const PlaybackGuard::State state = partnerPlaybackState ? partnerPlaybackState() : PlaybackGuard::snapshot();
        // The sequence does not move while a clip plays.
        if (state.isPlaying(currentUptime())) return;
    }
    const RoviroSound& horse = RoviroSound::horseCall;
    const RoviroSoundSettings settings = settingsFor(horse);
    partnerSequence.lookback = *partnerLookbackSettings;
    const std::vector<PartnerSequence::Step> steps =
        partnerSequence.advance(through, settings, settings.repeatCooldownSeconds, partnerPredicate());
    if (!*partnerLookbackLive || steps.empty()) return;

    const std::string name = horse.rawValue();
    for (const PartnerSequence::Step& step : steps) {
        // Calls this step dropped close the horse call's open sequence as lone.
        if (auto pending = pendingSequences.find(horse); pending != pendingSequences.end()) {
            const auto& calls = pending->second.calls;
            const bool dropped = std::any_of(calls.begin(), calls.end(), [&](double call) {
                return std::find(step.discardedCallTimes.begin(), step.discardedCallTimes.end(), call) !=
                       step.discardedCallTimes.end();
            });
            if (dropped) {
                if (pending->second.note) offerIncompleteSequence(horse, pending->second);
                recordLone(horse);
                pendingLoneCall.erase(horse);
            }
        }

        if (step.result.kind == SoundSequence::Result::Kind::ignored) {
            auto entry = partnerCalls.find(step.at);
            if (entry == partnerCalls.end()) continue;
            const PartnerCall call = entry->second;
            releaseSequenceClips(horse, {step.at});
            handledPartnerCalls.insert(step.at);
            std::optional<std::string> note;
            if (auto waiting = pendingPartnerNotes.find(step.at); waiting != pendingPartnerNotes.end()) {
                note = waiting->second;
                pendingPartnerNotes.erase(waiting);
            }
            recordDetection(name, call.confidence, call.power, step.at, call.model, "ignored", "repeat cooldown", true,
                            call.blockerAges);
            cardDisposition(name, step.at, false, "repeat cooldown");
            if (note) {
                offerFalsePositive(name, step.at, call.confidence, std::nullopt, "true_positive", note, std::nullopt,
                                   std::nullopt, std::nullopt, {});
            }
            continue;
        }

        if (step.callTimes.empty()) continue;
        const double last = step.callTimes.back();
        auto entry = partnerCalls.find(last);
        if (entry == partnerCalls.end()) continue;
        const PartnerCall call = entry->second;
        const auto inStep = [&](double time) {
            return std::find(step.callTimes.begin(), step.callTimes.end(), time) != step.callTimes.end();
        };

        if (step.result.kind == SoundSequence::Result::Kind::complete) {
            // The completion sees the whole double: the open sequence becomes the step's calls.
            std::optional<std::string> note;
            if (auto pending = pendingSequences.find(horse); pending != pendingSequences.end()) {
                const auto& calls = pending->second.calls;
                if (std::any_of(calls.begin(), calls.end(), inStep)) note = pending->second.note;
                std::vector<double> released;
                std::copy_if(calls.begin(), calls.end(), std::back_inserter(released),
                             [&](double time) { return !inStep(time); });
                if (!released.empty()) releaseSequenceClips(horse, released);
            }
            PendingSequence rewritten;
            rewritten.calls.assign(step.callTimes.begin(), step.callTimes.end() - 1);
            rewritten.required = 2;
            rewritten.window = settings.callWindow();
            rewritten.confidence = call.confidence;
            rewritten.note = note;
            pendingSequences.insert_or_assign(horse, std::move(rewritten));
        } else if (step.at != last) {
            // A partner frame's progress acts on nothing.
            continue;
        }

        showCallTimer(horse, step.span, step.miss, settings);
        const bool firstHandling = handledPartnerCalls.insert(last).second;
        std::optional<std::string> note;
        for (double time : step.callTimes) {
            auto waiting = pendingPartnerNotes.find(time);
            if (waiting == pendingPartnerNotes.end()) continue;
            if (!note) note = waiting->second;
            pendingPartnerNotes.erase(waiting);
        }
        finishCountedRoviroSound(horse, call.confidence, call.power, last, call.model, call.blockerAges, step.result,
                                 firstHandling, step.span, step.eventTimes, step.at, note);
    }
}

void BurlixController::handlePartnerReport(const PartnerLookback::Report& report, double at, std::int64_t generation,
                                           RoviroModelChoice model) {
    synchronizePartnerPlayback();
    const RoviroSoundSettings settings = settingsFor(RoviroSound::horseCall);
    {
        const PlaybackGuard::State state = partnerPlaybackState ? partnerPlaybackState() : PlaybackGuard::snapshot();
        if (at < partnerPlaybackFloor || state.isPlaying(at)) return;
    }
    if (recorderActivity().isActive(at) || settings.requiredCalls != 2 || generation != audioCaptureGeneration ||
        model != *roviroModel) {
        return;
    }
    partnerSequence.noteReport(report, at);

    const double reach = 2 * partnerLookbackSettings->maxSeparationMs / 1000 + 0.005;
    for (const auto& partner : {report.before, report.after}) {
        if (!partner) continue;
        const double frameAt = at + partner->offset;
        schedulePartnerAdvance(frameAt, frameAt + reach);
    }

    const std::int64_t epoch = partnerEpoch;
    const double separation = partnerLookbackSettings->maxSeparationMs / 1000;
    const double settledAt = at + settings.callWindow() + separation;
    const double through = settledAt + 2 * separation + reportWaitPadding;
    const double timeout = std::max(through - currentUptime(), 0.0) + partnerJudgedTimeout;
    std::weak_ptr<BurlixController> weak = weak_from_this();
    waitUntilJudged(through, timeout, [weak, report, at, generation, model, epoch, settledAt](bool caughtUp) {
        MainActor::async([weak, report, at, generation, model, epoch, settledAt, caughtUp] {
            auto controller = weak.lock();
            if (!controller) return;
            controller->synchronizePartnerPlayback();
            if (generation != controller->audioCaptureGeneration || model != *controller->roviroModel ||
                controller->partnerEpoch != epoch || !holdsTimeNear(controller->countedCallTimes, at)) {
                return;
            }
            if (!caughtUp && controller->partnerComparisons.tally) {
                controller->partnerComparisons.tally(PartnerOutcome::unsettled, report, controller->dateOf(at),
                                                     *controller->partnerLookbackLive ? "lookback" : "baseline",
                                                     *controller->partnerLookbackSettings);
            }
            controller->advancePartner(settledAt);
            if (controller->partnerEpoch == epoch) controller->comparePartner(report, at);
        });
    });
}

void BurlixController::comparePartner(const PartnerLookback::Report& report, double at) {
    const bool baseline = holdsTimeNear(completedCallTimes, at);
    const bool candidate = holdsTimeNear(partnerSequence.completedCalls(), at);
    const PartnerOutcome outcome = baseline && candidate ? PartnerOutcome::both
                                   : !baseline && !candidate ? PartnerOutcome::neither
                                   : candidate ? PartnerOutcome::candidateOnly
                                               : PartnerOutcome::baselineOnly;
    const std::string liveRule = *partnerLookbackLive ? "lookback" : "baseline";
    const PartnerLookbackSettings& settings = *partnerLookbackSettings;
    if (partnerComparisons.tally) partnerComparisons.tally(outcome, report, dateOf(at), liveRule, settings);
    if (outcome == PartnerOutcome::both || outcome == PartnerOutcome::neither) return;
    if (!partnerComparisons.shadowDouble) return;

    json::Value events = json::Value::array();
    if (auto times = partnerSequence.completedEventTimes(at, sameCallTolerance)) {
        for (double time : *times) events.push_back((time - at) * 1000);
    }
    json::Value details = json::Value::object();
    details["side"] = candidate ? "candidate" : "baseline";
    details["rule"] = "lookback";
    details["liveRule"] = liveRule;
    details["baseline"] = baseline;
    details["candidate"] = candidate;
    details["candidateEvents"] = std::move(events);
    details["before"] = partnerJSON(report.before);
    details["after"] = partnerJSON(report.after);
    details["partner"] = partnerJSON(report.partner());
    details["gate"] = report.gate;
    details["minScore"] = settings.minScore;
    details["minPowerFraction"] = settings.minPowerFraction;
    details["settings"] = settings.logJSON(report.gate);
    details["bestBefore"] = partnerJSON(report.bestBefore);
    details["bestAfter"] = partnerJSON(report.bestAfter);
    partnerComparisons.shadowDouble(RoviroSound::horseCall, dateOf(at), details);
}

}  // namespace burlix
