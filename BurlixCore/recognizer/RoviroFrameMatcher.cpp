// The frame matcher's shared frame: construction, the per-frame call in the order in which it
// runs, reset and interruption, and the pop and cluck decisions. The generic sounds live in
// RoviroFrameMatcherGeneric.cpp, vetoes and evidence in RoviroFrameMatcherVetoes.cpp.
#include "BurlixCore/recognizer/RoviroFrameMatcher.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace burlix {
namespace {

constexpr double framesPerSecond = 16000.0 / 240.0;
// Keeps durations that are exact multiples of 15 ms from rounding up a frame.
constexpr double frameRoundingSlack = 0.000001;
constexpr double longestCooldownSeconds = 86400;
constexpr double longestDurationSeconds = 60;
constexpr float judgedPowerFloor = 15;
// Lowest probability offered to the live plots.

// Reason bits that are the cluck's own shortcomings: confidence, power, cooldown, speech, stability.
constexpr CluckRejectionReasons ownShortcomings{0x67};

bool ignores(const RoviroSoundSet& ignored, const RoviroSound& sound) { return ignored.contains(sound); }

const RoviroSoundSettings* entryFor(const RoviroSoundMap<RoviroSoundSettings>& map, const RoviroSound& sound) {
    const auto it = map.find(sound);
    return it == map.end() ? nullptr : &it->second;
}

}  // namespace

// --- conversions and tests ---

std::int64_t RoviroFrameMatcher::cooldownFrames(double seconds) {
    if (!std::isfinite(seconds) || !(seconds > 0)) return 0;
    const double frames = std::min(seconds, longestCooldownSeconds) * framesPerSecond - frameRoundingSlack;
    return static_cast<std::int64_t>(std::ceil(frames));
}

std::int64_t RoviroFrameMatcher::durationFrames(float seconds) {
    const double wide = seconds;
    if (!std::isfinite(wide) || wide < 0) return std::numeric_limits<std::int64_t>::max();
    const double frames = std::min(wide, longestDurationSeconds) * framesPerSecond - frameRoundingSlack;
    return std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(frames)));
}

bool RoviroFrameMatcher::shouldClassify(float power) { return std::isfinite(power) && power > judgedPowerFloor; }

bool RoviroFrameMatcher::meetsProbability(float probability, float threshold) {
    // A threshold outside 0...1 (NaN included) is never met; a NaN probability meets nothing.
    const bool valid = threshold >= 0.0f && threshold <= 1.0f;
    return valid && probability >= threshold;
}

bool RoviroFrameMatcher::meetsPower(float power, float threshold) {
    const bool valid = std::isfinite(threshold) && threshold >= 0.0f;
    return valid && power >= threshold;
}

bool RoviroFrameMatcher::dipsBetweenCalls(float power, float peak, float room, bool roomRelative) {
    if (roomRelative) return (power - room) < (peak - room) * callDipFraction;
    return power < peak * callDipFraction;
}

// --- construction and configuration ---

RoviroFrameMatcher::RoviroFrameMatcher(const RoviroRecognizerSettings& settings, std::int64_t minimumCluckFrames)
    : settings_(settings), matchedSounds_(RoviroSound::builtIn()), minimumCluckFrames_(minimumCluckFrames) {
    recentPowers_.reserve(roomFrames);
    rebuildVetoRules();
}

void RoviroFrameMatcher::setSettings(const RoviroRecognizerSettings& settings) {
    if (settings == settings_) return;
    settings_ = settings;
    confidentCluckFrames_ = 0;
    rebuildVetoRules();
}

void RoviroFrameMatcher::setCluckVisualizationEnabled(bool enabled) {
    if (enabled == cluckVisualizationEnabled_) return;
    cluckVisualizationEnabled_ = enabled;
    sampler_.reset();
}

float RoviroFrameMatcher::cluckConfidence() const {
    const auto* entry = entryFor(soundSettings_, RoviroSound::cluck);
    return entry ? entry->confidence : settings_.cluckProbabilityThreshold;
}

float RoviroFrameMatcher::cluckPower() const {
    const auto* entry = entryFor(soundSettings_, RoviroSound::cluck);
    return entry ? entry->power : settings_.cluckPowerThreshold;
}

double RoviroFrameMatcher::cluckCooldown() const {
    const auto* entry = entryFor(soundSettings_, RoviroSound::cluck);
    return entry ? static_cast<double>(entry->repeatCooldownSeconds) : settings_.cluckCooldownSeconds;
}

// --- the frame ---

RoviroFrameMatcher::FrameResult RoviroFrameMatcher::process(float power, std::optional<float> popProbability,
                                                            std::optional<float> cluckProbability,
                                                            std::optional<float> backgroundProbability,
                                                            const RoviroSoundMap<float>& soundProbabilities,
                                                            const RoviroSoundSet& ignoredBlockers,
                                                            std::int64_t frameIndex) {
    // 1. This frame's outputs start empty.
    ignoredEvidence_ = ignoredBlockers;
    soundActivities_.clear();
    closedBlockerSpans_.clear();
    blockedNearMisses_.clear();
    popEvidence_.reset();

    // 2. The model's background joins the other sounds' probabilities (the map's nodes are reused).
    frameProbabilities_ = soundProbabilities;
    if (backgroundProbability) frameProbabilities_[RoviroSound::background] = *backgroundProbability;
    const RoviroSoundMap<float>& probabilities = frameProbabilities_;

    // 3, 4. Veto evidence first, then every generic sound's judgement of the frame.
    noteVetoEvidence(power, popProbability, cluckProbability, probabilities, frameIndex);
    collectSoundEvidence(power, probabilities, frameIndex);

    // 5, 6. Sequence modes and candidates.
    const auto* popEntry = entryFor(soundSettings_, RoviroSound::pop);
    const auto* cluckEntry = entryFor(soundSettings_, RoviroSound::cluck);
    const bool popSequence = popEntry && popEntry->requiredCalls >= 2;
    const bool cluckSequence = cluckEntry && cluckEntry->requiredCalls >= 2;
    const bool classifiable = shouldClassify(power);
    const bool popCandidate = classifiable && meetsPower(power, settings_.popPowerThreshold) &&
                              meetsProbability(popProbability.value_or(0), settings_.popProbabilityThreshold);
    const bool cluckCandidate = classifiable && meetsPower(power, cluckPower()) &&
                                meetsProbability(cluckProbability.value_or(0), cluckConfidence());

    // 7. A latched sequence releases after its release duration without a candidate.
    updateSequenceLatch(popSequence, popCandidate, RoviroSound::pop, popSequenceLatched_, popSequenceQuietFrames_);
    updateSequenceLatch(cluckSequence, cluckCandidate, RoviroSound::cluck, cluckSequenceLatched_,
                        cluckSequenceQuietFrames_);

    // 8, 9. The cluck decides first; a cluck that fires keeps the pop from firing on its frame.
    std::optional<RoviroDetection> primary;
    std::optional<CluckCandidate> rejectedCluck;
    if (!classifiable) {
        confidentCluckFrames_ = 0;
    } else {
        noteSpeechForPop(power, probabilities, frameIndex);
        if (!cluckProbability) {
            confidentCluckFrames_ = 0;
        } else {
            primary = decideCluck(*cluckProbability, power, cluckSequence, frameIndex, rejectedCluck);
        }
        if (popProbability) {
            auto pop = decidePop(*popProbability, power, popSequence, primary.has_value(), frameIndex);
            if (!primary) primary = std::move(pop);
        }
    }

    // 10. Any frame that is not a pop candidate re-arms the pop.
    if (!popCandidate) popRearmed_ = true;

    // 11. Detections: the pop or cluck, then the generic sounds, each with its blockers' ages.
    FrameResult result;
    const bool acceptedCluck = primary && primary->label == RoviroSound::cluck.rawValue();
    if (primary) {
        noteEvidence(RoviroSound(primary->label), frameIndex, primary->confidence);
        result.detections.push_back(std::move(*primary));
    }
    auto generic = resolveSounds(power, frameIndex);
    result.detections.insert(result.detections.end(), std::make_move_iterator(generic.begin()),
                             std::make_move_iterator(generic.end()));
    for (RoviroDetection& detection : result.detections) {
        if (const auto sound = RoviroSound::fromRawValue(detection.label)) {
            detection.blockerAgeFrames = blockerAges(*sound, frameIndex);
        }
    }

    // 12. Spans of blocking sounds extend and close.
    trackBlockerSpans(frameIndex, power, FrameProbabilities{popProbability, cluckProbability, probabilities});

    // 13. The rejected cluck, sampled for the plot.
    if (cluckVisualizationEnabled_) {
        result.rejectedCluck = sampler_.process(rejectedCluck, frameIndex, acceptedCluck, false);
    }
    return result;
}

void RoviroFrameMatcher::updateSequenceLatch(bool sequence, bool candidate, const RoviroSound& sound, bool& latched,
                                             std::int64_t& quietFrames) {
    if (!sequence) {
        latched = false;
        return;
    }
    quietFrames = candidate ? 0 : quietFrames + 1;
    const RoviroSoundSettings& entry = soundSettings_.at(sound);
    if (quietFrames >= durationFrames(releaseSeconds(sound, entry, false))) latched = false;
}

std::optional<RoviroDetection> RoviroFrameMatcher::decideCluck(float cluckProbability, float power,
                                                               bool cluckSequence, std::int64_t frameIndex,
                                                               std::optional<CluckCandidate>& rejected) {
    const RoviroSound& cluck = RoviroSound::cluck;
    CluckRejectionReasons reasons;

    // 1. Its own thresholds, and the run of confident frames.
    const bool confident = meetsProbability(cluckProbability, cluckConfidence());
    const bool loud = meetsPower(power, cluckPower());
    if (!confident) reasons.insert(CluckRejectionReasons::confidence);
    if (!loud) reasons.insert(CluckRejectionReasons::power);
    if (confident && loud) {
        confidentCluckFrames_ += 1;
        if (confidentCluckFrames_ < minimumCluckFrames_) reasons.insert(CluckRejectionReasons::stability);
    } else {
        confidentCluckFrames_ = 0;
    }

    // 2-4. Cooldown or latch, active vetoes, and a recent pop.
    if (frameIndex <= cluckCooldownUntilFrame_ || cluckSequenceLatched_) reasons.insert(CluckRejectionReasons::cooldown);
    std::vector<BlockerEvidence> vetoes = activeVetoes(cluck, frameIndex);
    for (const BlockerEvidence& veto : vetoes) {
        if (veto.sound == RoviroSound::background) {
            reasons.insert(CluckRejectionReasons::background);
        } else if (veto.sound == RoviroSound::pop) {
            reasons.insert(CluckRejectionReasons::pop);
        } else {
            reasons.insert(CluckRejectionReasons::otherSound);
        }
    }
    if (frameIndex <= popSuppressesCluckUntilFrame_) reasons.insert(CluckRejectionReasons::pop);

    // 5. Passed its own checks: it holds pops, counts as evidence, and fires unless a recognition
    //    blocker is in force.
    bool blockedByOther = false;
    if (reasons.isEmpty()) {
        if (!ignores(ignoredEvidence_, cluck)) {
            popContextSuppressedUntilFrame_ =
                std::max(popContextSuppressedUntilFrame_,
                         frameIndex + cooldownFrames(settings_.cluckSuppressesPopSeconds));
        }
        popBlockedUntilFrame_ = std::max(popBlockedUntilFrame_, popContextSuppressedUntilFrame_);
        noteEvidence(cluck, frameIndex, cluckProbability);

        if (blockedByOtherSound(cluck, frameIndex)) {
            reasons = CluckRejectionReasons::otherSound;
            blockedByOther = true;
        } else {
            cluckSequenceLatched_ = cluckSequence;
            cluckCooldownUntilFrame_ = frameIndex + cooldownFrames(cluckSequence ? 0.0 : cluckCooldown());
            return RoviroDetection{cluck.rawValue(), cluckProbability, power, frameIndex, {}};
        }
    }

    // 6. Blocked only by other sounds: a near miss.
    if ((reasons & ownShortcomings).isEmpty()) {
        fileCluckNearMiss(cluckProbability, power, reasons, std::move(vetoes), blockedByOther, frameIndex);
    }

    // 7. The candidate for the plot.
    if (cluckVisualizationEnabled_ && std::isfinite(cluckProbability) && cluckProbability >= plotProbability) {
        rejected = CluckCandidate{cluckProbability, power, frameIndex, reasons, false};
    }
    return std::nullopt;
}

void RoviroFrameMatcher::fileCluckNearMiss(float cluckProbability, float power, CluckRejectionReasons reasons,
                                           std::vector<BlockerEvidence> evidence, bool blockedByOther,
                                           std::int64_t frameIndex) {
    const RoviroSound& cluck = RoviroSound::cluck;
    const auto* entry = entryFor(soundSettings_, cluck);
    if (!entry || !entry->enabled) return;

    if (reasons.contains(CluckRejectionReasons::pop)) {
        // One pop entry: the later of the pop veto's evidence and the last accepted pop (the veto
        // on equal frames).
        std::erase_if(evidence, [](const BlockerEvidence& e) { return e.sound == RoviroSound::pop; });
        std::optional<FrameEvidence> popEvidence;
        if (const auto vetoed = vetoEvidence_.find(cluck); vetoed != vetoEvidence_.end()) {
            if (const auto fromPop = vetoed->second.find(RoviroSound::pop); fromPop != vetoed->second.end()) {
                popEvidence = fromPop->second;
            }
        }
        if (acceptedPopEvidence_ && (!popEvidence || acceptedPopEvidence_->frame > popEvidence->frame)) {
            popEvidence = acceptedPopEvidence_;
        }
        if (popEvidence) evidence.push_back(BlockerEvidence{RoviroSound::pop, popEvidence->frame, popEvidence->confidence});
    }
    if (blockedByOther) {
        auto blockers = recentBlockers(cluck, *entry, frameIndex);
        evidence.insert(evidence.end(), blockers.begin(), blockers.end());
    }
    noteBlockedNearMiss(cluck, cluckProbability, power, frameIndex, evidence);
}

std::optional<RoviroDetection> RoviroFrameMatcher::decidePop(float popProbability, float power, bool popSequence,
                                                             bool cluckFired, std::int64_t frameIndex) {
    // 1. Hold reasons, explained for every finite probability.
    const bool confident = meetsProbability(popProbability, settings_.popProbabilityThreshold);
    const bool loud = meetsPower(power, settings_.popPowerThreshold);
    const bool coolingDown = frameIndex <= popBlockedUntilFrame_ || !popRearmed_;
    PopHoldReasons reasons;
    if (!confident) reasons.insert(PopHoldReasons::confidence);
    if (!loud) reasons.insert(PopHoldReasons::power);
    if (cluckFired) reasons.insert(PopHoldReasons::cluck);
    if (frameIndex <= popContextSuppressedUntilFrame_) {
        reasons.insert(PopHoldReasons::cluckVeto);
    } else if (coolingDown) {
        reasons.insert(PopHoldReasons::cooldown);
    }
    if (popSequenceLatched_) reasons.insert(PopHoldReasons::sequence);
    const bool speaking = popHeldBySpeech(frameIndex);
    if (speaking) reasons.insert(PopHoldReasons::speech);
    if (std::isfinite(popProbability)) popEvidence_ = PopEvidence{frameIndex, popProbability, power, reasons};

    // 2, 3. It fires exactly when nothing holds it.
    const bool fires = !cluckFired && frameIndex > popBlockedUntilFrame_ && !popSequenceLatched_ && popRearmed_ &&
                       !speaking && loud && confident;
    if (fires) {
        popSequenceLatched_ = popSequence;
        popRearmed_ = false;
        popBlockedUntilFrame_ = frameIndex + cooldownFrames(popSequence ? 0.0 : settings_.popCooldownSeconds);
        if (!ignores(ignoredEvidence_, RoviroSound::pop)) {
            popSuppressesCluckUntilFrame_ =
                std::max(popSuppressesCluckUntilFrame_,
                         frameIndex + cooldownFrames(settings_.popSuppressesCluckSeconds));
        }
        acceptedPopEvidence_ = FrameEvidence{frameIndex, popProbability};
        popPlot_.accepted = soundVisualization_ == RoviroSound::pop;
        return RoviroDetection{RoviroSound::pop.rawValue(), popProbability, power, frameIndex, {}};
    }

    // 4. Not fired: the point for the pop plot, in the cluck's reason bits.
    if (soundVisualization_ == RoviroSound::pop && std::isfinite(popProbability) &&
        popProbability >= plotProbability) {
        CluckRejectionReasons plotReasons;
        if (!confident) plotReasons.insert(CluckRejectionReasons::confidence);
        if (!loud) plotReasons.insert(CluckRejectionReasons::power);
        if (coolingDown || popSequenceLatched_) plotReasons.insert(CluckRejectionReasons::cooldown);
        if (cluckFired) plotReasons.insert(CluckRejectionReasons::otherSound);
        if (speaking) plotReasons.insert(CluckRejectionReasons::speech);
        popPlot_.candidate = CluckCandidate{popProbability, power, frameIndex, plotReasons, false};
    }
    return std::nullopt;
}

void RoviroFrameMatcher::noteSpeechForPop(float power, const RoviroSoundMap<float>& probabilities,
                                          std::int64_t frameIndex) {
    const RoviroSound& speech = RoviroSound::speech;
    if (ignoredEvidence_.contains(speech)) return;
    const auto heard = probabilities.find(speech);
    if (heard == probabilities.end()) return;
    static const RoviroSoundSettings speechDefaults = RoviroSoundSettings::defaults(speech);
    const auto* entry = entryFor(soundSettings_, speech);
    const RoviroSoundSettings& thresholds = entry ? *entry : speechDefaults;
    if (meetsProbability(heard->second, thresholds.confidence) && meetsPower(power, thresholds.power)) {
        popSpeechFrame_ = frameIndex;
    }
}

bool RoviroFrameMatcher::popHeldBySpeech(std::int64_t frameIndex) const {
    if (popSpeechFrame_ < 0) return false;
    const auto* entry = entryFor(soundSettings_, RoviroSound::pop);
    if (!entry || !entry->recognitionBlockers(RoviroSound::pop).contains(RoviroSound::speech)) return false;
    const std::int64_t hold =
        cooldownFrames(static_cast<double>(entry->recognitionBlockDuration(RoviroSound::speech)));
    return frameIndex - popSpeechFrame_ <= hold;
}

// --- lifecycle ---

void RoviroFrameMatcher::reset() {
    popRearmed_ = true;
    popBlockedUntilFrame_ = -1;
    popContextSuppressedUntilFrame_ = -1;
    popSpeechFrame_ = -1;
    cluckCooldownUntilFrame_ = -1;
    popSuppressesCluckUntilFrame_ = -1;
    confidentCluckFrames_ = 0;
    sampler_.reset();
    soundSampler_.reset();
    soundCandidate_.reset();
    soundActivities_.clear();
    soundMatches_.clear();
    recentPowers_.clear();
    recentPowersNext_ = 0;
    lastSoundFrames_.clear();
    lastSoundConfidences_.clear();
    vetoEvidence_.clear();
    openSpans_.clear();  // open spans are dropped without being reported
    acceptedPopEvidence_.reset();
    blockedNearMisses_.clear();
    closedBlockerSpans_.clear();
    popSequenceLatched_ = false;
    cluckSequenceLatched_ = false;
    popSequenceQuietFrames_ = 0;
    cluckSequenceQuietFrames_ = 0;
}

void RoviroFrameMatcher::interruptAudio() {
    // Runs and sampling do not survive a gap; cooldowns, latches, evidence and spans do.
    confidentCluckFrames_ = 0;
    sampler_.reset();
    soundSampler_.reset();
    soundCandidate_.reset();
    soundActivities_.clear();
    for (auto& [sound, match] : soundMatches_) {
        match.confidentFrames = 0;
        match.quietFrames = 0;
        match.feedbackActive = false;  // a held sound reports its start again
        match.feedbackFrame = -1;
    }
    recentPowers_.clear();
    recentPowersNext_ = 0;
    popSequenceQuietFrames_ = 0;
    cluckSequenceQuietFrames_ = 0;
}

}  // namespace burlix
