// The frame matcher's blocker half. One sound holds another back in two ways, both configured in
// the blocked sound's settings: a recognition blocker holds it for a while after the blocker had
// evidence (asked only when the sound is about to fire), and a veto rule gives a blocker its own
// thresholds, compared on every loud frame, that stop the sound before it becomes ready. This half
// builds the veto rules, records every sound's evidence, answers which blockers are in force,
// files blocked near misses and follows blocker spans.
#include "BurlixCore/recognizer/RoviroFrameMatcher.h"

#include <algorithm>
#include <cmath>

namespace burlix {

void RoviroFrameMatcher::rebuildVetoRules() {
    // Unless the user stored cluck settings, the cluck's built-in vetoes (pop, background) hold.
    RoviroSoundMap<RoviroSoundSettings> owners = soundSettings_;
    owners.try_emplace(RoviroSound::cluck, RoviroSoundSettings::defaults(RoviroSound::cluck));

    std::vector<VetoRule> rules;
    for (const auto& [owner, settings] : owners) {  // raw-value order; sounds that are off too
        for (const RoviroSound& blocker : settings.vetoBlockers(owner)) {
            const RoviroBlockerRule& rule = settings.blockerRules->at(blocker.rawValue());
            const auto [ownConfidence, ownPower] = blockerThresholds(blocker);
            rules.push_back(VetoRule{owner, blocker, rule.confidence.value_or(ownConfidence),
                                     rule.power.value_or(ownPower),
                                     cooldownFrames(static_cast<double>(settings.blockDuration(blocker)))});
        }
    }
    // Evidence never outlives the rule set it was collected for.
    if (rules != vetoRules_) {
        vetoRules_ = std::move(rules);
        vetoEvidence_.clear();
    }
}

std::pair<float, float> RoviroFrameMatcher::blockerThresholds(const RoviroSound& blocker) const {
    if (blocker == RoviroSound::pop) return {settings_.popProbabilityThreshold, settings_.popPowerThreshold};
    if (blocker == RoviroSound::cluck) return {cluckConfidence(), cluckPower()};
    const auto stored = soundSettings_.find(blocker);
    const RoviroSoundSettings own =
        stored == soundSettings_.end() ? RoviroSoundSettings::defaults(blocker) : stored->second;
    return {own.confidence, own.power};
}

void RoviroFrameMatcher::noteVetoEvidence(float power, std::optional<float> popProbability,
                                          std::optional<float> cluckProbability,
                                          const RoviroSoundMap<float>& probabilities, std::int64_t frameIndex) {
    if (vetoRules_.empty() || !shouldClassify(power)) return;
    for (const VetoRule& rule : vetoRules_) {
        if (ignoredEvidence_.contains(rule.blocker)) continue;
        std::optional<float> probability;
        if (rule.blocker == RoviroSound::pop) {
            // A cluck that has just been accepted holds pops; such a pop vetoes nothing.
            if (frameIndex <= popContextSuppressedUntilFrame_) continue;
            probability = popProbability;
        } else if (rule.blocker == RoviroSound::cluck) {
            probability = cluckProbability;
        } else if (const auto found = probabilities.find(rule.blocker); found != probabilities.end()) {
            probability = found->second;
        }
        if (!probability) continue;
        if (meetsProbability(*probability, rule.confidence) && meetsPower(power, rule.power)) {
            vetoEvidence_[rule.sound][rule.blocker] = FrameEvidence{frameIndex, *probability};
        }
    }
}

void RoviroFrameMatcher::noteEvidence(const RoviroSound& sound, std::int64_t frameIndex, float confidence) {
    if (ignoredEvidence_.contains(sound)) return;
    lastSoundFrames_[sound] = frameIndex;
    lastSoundConfidences_[sound] = confidence;
}

std::vector<RoviroFrameMatcher::BlockerEvidence> RoviroFrameMatcher::activeVetoes(const RoviroSound& sound,
                                                                                  std::int64_t frameIndex) const {
    std::vector<BlockerEvidence> active;
    const auto vetoed = vetoEvidence_.find(sound);
    if (vetoed == vetoEvidence_.end()) return active;
    for (const VetoRule& rule : vetoRules_) {
        if (rule.sound != sound) continue;
        const auto evidence = vetoed->second.find(rule.blocker);
        if (evidence == vetoed->second.end()) continue;
        // A rule of 0 frames is active only on the frame of its evidence.
        if (frameIndex - evidence->second.frame <= rule.frames) {
            active.push_back(BlockerEvidence{rule.blocker, evidence->second.frame, evidence->second.confidence});
        }
    }
    return active;
}

std::vector<RoviroFrameMatcher::BlockerEvidence> RoviroFrameMatcher::recentBlockers(
    const RoviroSound& sound, const RoviroSoundSettings& settings, std::int64_t frameIndex) const {
    std::vector<BlockerEvidence> recent;
    for (const RoviroSound& blocker : settings.recognitionBlockers(sound)) {  // raw-value order
        const auto last = lastSoundFrames_.find(blocker);
        if (last == lastSoundFrames_.end()) continue;
        // Evidence on the frame itself always counts, even with a hold of 0.
        const std::int64_t hold = cooldownFrames(static_cast<double>(settings.recognitionBlockDuration(blocker)));
        if (frameIndex - last->second > hold) continue;
        std::optional<float> confidence;
        if (const auto c = lastSoundConfidences_.find(blocker); c != lastSoundConfidences_.end()) confidence = c->second;
        recent.push_back(BlockerEvidence{blocker, last->second, confidence});
    }
    return recent;
}

bool RoviroFrameMatcher::blockedByOtherSound(const RoviroSound& sound, std::int64_t frameIndex) const {
    const auto stored = soundSettings_.find(sound);
    if (stored == soundSettings_.end()) return false;
    return !recentBlockers(sound, stored->second, frameIndex).empty();
}

bool RoviroFrameMatcher::allowsRelaxedPartner(const RoviroSound& sound, std::int64_t frameIndex) const {
    const auto stored = soundSettings_.find(sound);
    if (stored == soundSettings_.end() || !stored->second.enabled) return false;
    if (!recentBlockers(sound, stored->second, frameIndex).empty()) return false;
    return activeVetoes(sound, frameIndex).empty();
}

RoviroFrameMatcher::CompoundBlockerState RoviroFrameMatcher::compoundBlockerState(const RoviroSound& sound,
                                                                                  std::int64_t frameIndex) const {
    CompoundBlockerState state;
    state.blocked = blockedByOtherSound(sound, frameIndex) || !activeVetoes(sound, frameIndex).empty();
    state.ages = blockerAges(sound, frameIndex);
    return state;
}

RoviroSoundMap<std::int64_t> RoviroFrameMatcher::blockerAges(const RoviroSound& sound,
                                                             std::int64_t frameIndex) const {
    RoviroSoundSet candidates{RoviroSound::speech, RoviroSound::background};
    if (const auto stored = soundSettings_.find(sound); stored != soundSettings_.end()) {
        const RoviroSoundSet blockers = stored->second.recognitionBlockers(sound);
        candidates.insert(blockers.begin(), blockers.end());
    }
    candidates.erase(sound);

    RoviroSoundMap<std::int64_t> ages;
    for (const RoviroSound& blocker : candidates) {
        const auto last = lastSoundFrames_.find(blocker);
        if (last == lastSoundFrames_.end()) continue;
        ages[blocker] = std::max<std::int64_t>(frameIndex - last->second, 0);
    }
    return ages;
}

std::optional<float> RoviroFrameMatcher::vetoPowerFloor() const {
    std::optional<float> floor;
    for (const VetoRule& rule : vetoRules_) {
        const auto stored = soundSettings_.find(rule.sound);
        if (stored == soundSettings_.end() || !stored->second.enabled) continue;
        // A negative or non-finite power never matches, so it cannot lower the floor.
        if (!std::isfinite(rule.power) || rule.power < 0.0f) continue;
        if (!floor || rule.power < *floor) floor = rule.power;
    }
    return floor;
}

RoviroSoundSet RoviroFrameMatcher::blockerLabels() const {
    RoviroSoundSet labels = blockingSounds_;
    for (const VetoRule& rule : vetoRules_) labels.insert(rule.blocker);
    labels.insert({RoviroSound::pop, RoviroSound::cluck, RoviroSound::speech, RoviroSound::background});
    return labels;
}

float RoviroFrameMatcher::FrameProbabilities::of(const RoviroSound& sound) const {
    if (sound == RoviroSound::pop) return pop.value_or(0);
    if (sound == RoviroSound::cluck) return cluck.value_or(0);
    const auto found = others.find(sound);
    return found == others.end() ? 0.0f : found->second;
}

void RoviroFrameMatcher::trackBlockerSpans(std::int64_t frameIndex, float power,
                                           const FrameProbabilities& confidence) {
    for (const auto& [blocker, last] : lastSoundFrames_) {
        if (last != frameIndex || !blockingSounds_.contains(blocker)) continue;
        const float c = confidence.of(blocker);
        auto [span, opened] = openSpans_.try_emplace(blocker, OpenSpan{frameIndex, frameIndex, 1, c, power});
        if (opened) continue;
        OpenSpan& open = span->second;
        open.last = frameIndex;
        open.frames += 1;
        // fmax keeps the peak when the new value is NaN.
        open.peakConfidence = std::fmax(open.peakConfidence, c);
        open.peakPower = std::fmax(open.peakPower, power);
    }
    // Spans close in raw-value order of their sounds.
    for (auto it = openSpans_.begin(); it != openSpans_.end();) {
        const OpenSpan& open = it->second;
        if (frameIndex - open.last > spanGapFrames) {
            closedBlockerSpans_.push_back(RoviroBlockerSpan{it->first, open.start, open.last, open.frames,
                                                            open.peakConfidence, open.peakPower});
            it = openSpans_.erase(it);
        } else {
            ++it;
        }
    }
}

void RoviroFrameMatcher::noteBlockedNearMiss(const RoviroSound& sound, float confidence, float power,
                                             std::int64_t frameIndex, const std::vector<BlockerEvidence>& evidence) {
    // Only sounds with stored settings file near misses; no defaults are used here.
    const auto stored = soundSettings_.find(sound);
    if (stored == soundSettings_.end()) return;
    const BlockedCaptureCategorySet categories = stored->second.blockedCaptureCategories(sound);
    if (categories.empty() || !std::isfinite(confidence) || !std::isfinite(power)) return;

    // The latest evidence of a wanted category wins, then the higher confidence, then the earlier entry.
    const BlockerEvidence* chosen = nullptr;
    for (const BlockerEvidence& entry : evidence) {
        if (!categories.contains(BlockedCapture::category(entry.sound))) continue;
        if (!chosen || entry.frame > chosen->frame ||
            (entry.frame == chosen->frame && entry.confidence.value_or(0) > chosen->confidence.value_or(0))) {
            chosen = &entry;
        }
    }
    if (!chosen) return;
    blockedNearMisses_.push_back(RoviroBlockedNearMiss{sound, confidence, power, frameIndex, chosen->sound,
                                                       chosen->confidence,
                                                       std::max<std::int64_t>(frameIndex - chosen->frame, 0)});
}

}  // namespace burlix
