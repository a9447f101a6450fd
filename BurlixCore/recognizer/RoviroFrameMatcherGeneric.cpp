// The frame matcher's generic half: every sound other than pop and cluck. Per frame, each sound
// that is on turns its probability and the frame power into one evidence entry
// (collectSoundEvidence); a second step resolves the entries into detections, applies recognition
// blockers, starts cooldowns and latches, and reports the start and end of held sounds
// (resolveSounds).
#include "BurlixCore/recognizer/RoviroFrameMatcher.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace burlix {
namespace {

constexpr float reArmFraction = 0.5f;          // after a dip the next call reaches half the peak
constexpr std::int64_t activityRefreshFrames = 3;
constexpr float plotPower = 15;

// The built-in timing of a sound that is not continuous (seconds).
constexpr float defaultStartSeconds = 0.045f;
constexpr float multiCallHorseStartSeconds = 0.03f;
constexpr float defaultReleaseSeconds = 0.12f;
constexpr float multiCallHorseReleaseSeconds = 0.06f;

// 4 × R quiet misses clear a call dip's re-arm values; R may be the "never" value.
std::int64_t fourTimes(std::int64_t frames) {
    constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 4;
    return frames > limit ? std::numeric_limits<std::int64_t>::max() : 4 * frames;
}

struct Thresholds {
    float confidence;
    float power;
};

// The built-in thresholds of speech and background, read once.
Thresholds defaultThresholds(const RoviroSound& sound) {
    static const Thresholds speech = [] {
        const auto settings = RoviroSoundSettings::defaults(RoviroSound::speech);
        return Thresholds{settings.confidence, settings.power};
    }();
    static const Thresholds background = [] {
        const auto settings = RoviroSoundSettings::defaults(RoviroSound::background);
        return Thresholds{settings.confidence, settings.power};
    }();
    return sound == RoviroSound::speech ? speech : background;
}

bool isMultiCallHorse(const RoviroSound& sound, const RoviroSoundSettings& settings) {
    return sound == RoviroSound::horseCall && settings.requiredCalls > 1;
}

}  // namespace

// --- configuration ---

void RoviroFrameMatcher::setSoundSettings(const RoviroSoundMap<RoviroSoundSettings>& soundSettings) {
    if (soundSettings == soundSettings_) return;
    const RoviroSoundMap<RoviroSoundSettings> old = std::exchange(soundSettings_, soundSettings);
    const auto entryChanged = [&](const RoviroSound& sound) {
        const auto before = old.find(sound);
        const auto after = soundSettings_.find(sound);
        if ((before == old.end()) != (after == soundSettings_.end())) return true;
        return before != old.end() && !(before->second == after->second);
    };

    // The built-ins in catalogue order, then the other sounds in raw-value order (the map's own).
    matchedSounds_ = RoviroSound::builtIn();
    for (const auto& [sound, settings] : soundSettings_) {
        if (!sound.isBuiltIn()) matchedSounds_.push_back(sound);
    }

    blockingSounds_.clear();
    for (const auto& [sound, settings] : soundSettings_) {
        if (!settings.enabled) continue;
        const RoviroSoundSet blockers = settings.recognitionBlockers(sound);
        blockingSounds_.insert(blockers.begin(), blockers.end());
    }

    rebuildVetoRules();

    if (entryChanged(RoviroSound::cluck)) confidentCluckFrames_ = 0;

    // A sound that is now off loses its state; a changed one starts its run again but keeps its
    // latch and cooldown.
    std::erase_if(soundMatches_, [&](const auto& item) {
        const auto entry = soundSettings_.find(item.first);
        return entry == soundSettings_.end() || !entry->second.enabled;
    });
    for (auto& [sound, match] : soundMatches_) {
        if (entryChanged(sound)) match.confidentFrames = 0;
    }

    if (soundVisualization_ && entryChanged(*soundVisualization_)) {
        soundSampler_.reset();
        soundCandidate_.reset();
    }
}

void RoviroFrameMatcher::setSoundKinds(const RoviroSoundMap<bool>& soundKinds) {
    const auto differs = [&](const RoviroSound& sound) {
        const auto before = soundKinds_.find(sound);
        const auto after = soundKinds.find(sound);
        if ((before == soundKinds_.end()) != (after == soundKinds.end())) return true;
        return before != soundKinds_.end() && before->second != after->second;
    };
    // A sound whose kind changed starts from a fresh state: its timing rules changed under it.
    std::erase_if(soundMatches_, [&](const auto& item) { return differs(item.first); });
    soundKinds_ = soundKinds;
}

void RoviroFrameMatcher::setSoundVisualization(const std::optional<RoviroSound>& sound) {
    if (sound == soundVisualization_) return;
    soundVisualization_ = sound;
    soundSampler_.reset();
    soundCandidate_.reset();
}

bool RoviroFrameMatcher::isContinuous(const RoviroSound& sound) const {
    if (sound.isBuiltIn()) return sound.isContinuous();
    if (const auto kind = soundKinds_.find(sound); kind != soundKinds_.end()) return kind->second;
    return sound.isContinuous();
}

float RoviroFrameMatcher::startSeconds(const RoviroSound& sound, const RoviroSoundSettings& settings,
                                       bool continuous) const {
    if (continuous) return settings.startSeconds;
    if (settings.minimumDurationSeconds) return *settings.minimumDurationSeconds;
    return isMultiCallHorse(sound, settings) ? multiCallHorseStartSeconds : defaultStartSeconds;
}

float RoviroFrameMatcher::releaseSeconds(const RoviroSound& sound, const RoviroSoundSettings& settings,
                                         bool continuous) const {
    if (continuous) return settings.releaseSeconds;
    if (settings.releaseGapSeconds) return *settings.releaseGapSeconds;
    return isMultiCallHorse(sound, settings) ? multiCallHorseReleaseSeconds : defaultReleaseSeconds;
}

// --- the frame ---

void RoviroFrameMatcher::noteRecentPower(float power) {
    const float stored = std::isfinite(power) ? power : 0.0f;
    if (recentPowers_.size() < static_cast<std::size_t>(roomFrames)) {
        recentPowers_.push_back(stored);
    } else {
        recentPowers_[recentPowersNext_] = stored;
    }
    recentPowersNext_ = (recentPowersNext_ + 1) % static_cast<std::size_t>(roomFrames);
}

void RoviroFrameMatcher::collectSoundEvidence(float power, const RoviroSoundMap<float>& probabilities,
                                              std::int64_t frameIndex) {
    noteRecentPower(power);
    const float room = *std::min_element(recentPowers_.begin(), recentPowers_.end());
    std::vector<SoundEvidence>& entries = soundEvidence_;
    entries.clear();
    const bool judged = shouldClassify(power);

    for (const RoviroSound& sound : matchedSounds_) {
        if (sound == RoviroSound::pop || sound == RoviroSound::cluck) continue;
        const auto found = probabilities.find(sound);
        const float probability = found == probabilities.end() ? 0.0f : found->second;

        // Speech and background are evidence for blocking by their own thresholds, on or off.
        const auto stored = soundSettings_.find(sound);
        if (sound == RoviroSound::speech || sound == RoviroSound::background) {
            const Thresholds own = stored == soundSettings_.end()
                                       ? defaultThresholds(sound)
                                       : Thresholds{stored->second.confidence, stored->second.power};
            if (judged && meetsProbability(probability, own.confidence) && meetsPower(power, own.power) &&
                !ignoredEvidence_.contains(sound)) {
                lastSoundFrames_[sound] = frameIndex;
                lastSoundConfidences_[sound] = probability;
            }
        }

        if (stored == soundSettings_.end() || !stored->second.enabled) continue;
        const RoviroSoundSettings& settings = stored->second;

        auto [matchIt, fresh] = soundMatches_.try_emplace(sound);
        SoundMatch m = matchIt->second;
        if (fresh) m.roomPower = room;
        if (!m.latched) m.roomPower = room;

        // Call dip: a multi-call sound's call ends when its power falls well below the call's peak.
        const bool continuous = isContinuous(sound);
        const bool multiCall = !continuous && settings.requiredCalls >= 2;
        if (multiCall && m.latched) {
            // A frame without a usable power says nothing about the call's loudness.
            const bool dips = std::isfinite(power) && frameIndex - m.latchedAt >= callDipMinimumFrames &&
                              dipsBetweenCalls(power, m.peakPower, m.roomPower, roomRelativeDip_);
            if (dips) {
                m.latched = false;
                m.reArmPower = reArmFraction * m.peakPower;
                m.confidentFrames = 0;
                if (roomRelativeDip_) {
                    m.dipFloor = power;
                    m.dipRise = std::max(m.peakPower - m.roomPower, 0.0f) * callDipRiseFraction;
                }
            } else if (std::isfinite(power) && meetsProbability(probability, settings.confidence) &&
                       m.peakPower <= power) {
                m.peakPower = power;
            }
        }
        if (!m.latched && m.dipFloor && std::isfinite(power)) m.dipFloor = std::min(*m.dipFloor, power);

        const bool wasLatched = m.latched;
        const bool continuing = wasLatched && continuous;
        const float confidenceThreshold =
            continuing ? settings.effectiveContinuationConfidence() : settings.confidence;
        const float powerThreshold = continuing ? settings.effectiveContinuationPower() : settings.power;

        CluckRejectionReasons reasons;
        if (!meetsProbability(probability, confidenceThreshold)) reasons.insert(CluckRejectionReasons::confidence);
        if (!judged || !meetsPower(power, powerThreshold)) reasons.insert(CluckRejectionReasons::power);
        const bool quietMiss = !reasons.isEmpty();
        // After a call dip the next call must be loud enough again; missing only this is no quiet.
        if (!m.latched && (power < m.reArmPower || (m.dipFloor && *m.dipFloor + m.dipRise > power))) {
            reasons.insert(CluckRejectionReasons::power);
        }

        const std::int64_t startFrames = durationFrames(startSeconds(sound, settings, continuous));
        const std::int64_t releaseFrames = durationFrames(releaseSeconds(sound, settings, continuous));
        bool ongoing = false;

        if (reasons.isEmpty()) {
            m.quietFrames = 0;
            m.confidentFrames += 1;
            if (continuing) {
                ongoing = true;
                noteEvidence(sound, frameIndex, probability);
            } else if (m.confidentFrames < startFrames) {
                reasons = CluckRejectionReasons::stability;
                if (m.latched || frameIndex <= m.blockedUntil) reasons.insert(CluckRejectionReasons::cooldown);
            } else if (m.latched || frameIndex <= m.blockedUntil) {
                reasons = CluckRejectionReasons::cooldown;
            } else if (auto vetoes = activeVetoes(sound, frameIndex); !vetoes.empty()) {
                reasons = CluckRejectionReasons::otherSound;
                noteBlockedNearMiss(sound, probability, power, frameIndex, vetoes);
            } else {
                noteEvidence(sound, frameIndex, probability);  // ready to fire
            }
        } else {
            m.confidentFrames = 0;
            bool releasedNow = false;
            if (quietMiss) {
                m.quietFrames += 1;
                if (m.quietFrames >= releaseFrames) {
                    releasedNow = m.latched;
                    m.latched = false;
                }
                if (m.quietFrames >= fourTimes(releaseFrames)) {
                    m.reArmPower = 0;
                    m.dipFloor.reset();
                }
            } else {
                m.quietFrames = 0;
            }
            // A held continuous sound in its quiet frames is not cooling down; a latched one-shot
            // sound is, and so is any unlatched sound inside its cooldown.
            const bool stillLatchedOneShot = wasLatched && !continuous && !releasedNow;
            if (stillLatchedOneShot || (!m.latched && frameIndex <= m.blockedUntil)) {
                reasons.insert(CluckRejectionReasons::cooldown);
            }
        }

        matchIt->second = m;
        entries.push_back(SoundEvidence{sound, probability, reasons, ongoing, wasLatched});
    }
}

std::vector<RoviroDetection> RoviroFrameMatcher::resolveSounds(float power, std::int64_t frameIndex) {
    // The pop step leaves its plot point here; it is taken whatever this frame holds.
    std::optional<CluckCandidate> plotCandidate = std::move(popPlot_.candidate);
    bool accepted = popPlot_.accepted;
    popPlot_ = PopPlot{};

    std::vector<RoviroDetection> detections;
    for (SoundEvidence& entry : soundEvidence_) {
        const RoviroSound& sound = entry.sound;
        const RoviroSoundSettings& settings = soundSettings_.at(sound);
        SoundMatch& m = soundMatches_.at(sound);
        const bool continuous = isContinuous(sound);
        CluckRejectionReasons& reasons = entry.reasons;

        bool fires = false;
        if (reasons.isEmpty() && !entry.ongoing) {
            const auto blockers = recentBlockers(sound, settings, frameIndex);
            if (blockers.empty()) {
                fires = true;
            } else {
                noteBlockedNearMiss(sound, entry.probability, power, frameIndex, blockers);
                reasons = CluckRejectionReasons::otherSound;
            }
        }
        const bool rejected = !reasons.isEmpty();
        const bool continuingEntry = reasons.isEmpty() && entry.ongoing;

        if (fires) {
            // A multi-call sound has no cooldown: each call that passes the dip and re-arm fires.
            double cooldown = 0;
            if (settings.callCount() == 1) {
                cooldown = continuous ? settings.restartCooldownSeconds : settings.repeatCooldownSeconds;
            }
            m.blockedUntil = frameIndex + cooldownFrames(cooldown);
            detections.push_back(RoviroDetection{sound.rawValue(), entry.probability, power, frameIndex, {}});
            m.latched = true;
            m.latchedAt = frameIndex;
            m.peakPower = power;
            m.reArmPower = 0;
            m.dipFloor.reset();
            if (soundVisualization_ == sound) accepted = true;
        }

        // A held sound reports its start, a refresh every few frames while latched, and its end.
        if (continuous) {
            const bool refresh = m.latched && m.feedbackActive && frameIndex - m.feedbackFrame >= activityRefreshFrames;
            if (m.latched != m.feedbackActive || refresh) {
                soundActivities_.push_back(RoviroSoundActivity{sound, frameIndex, m.latched});
                m.feedbackActive = m.latched;
                m.feedbackFrame = frameIndex;
            }
        }

        if (soundVisualization_ == sound && !accepted && (rejected || continuingEntry) &&
            std::isfinite(entry.probability) && std::isfinite(power)) {
            const bool offered = continuous ? (entry.wasLatched || entry.probability >= plotProbability)
                                            : (entry.probability >= plotProbability && power > plotPower);
            if (offered) plotCandidate = CluckCandidate{entry.probability, power, frameIndex, reasons, entry.ongoing};
        }
    }

    if (soundVisualization_) {
        const auto sampled =
            soundSampler_.process(plotCandidate, frameIndex, accepted, isContinuous(*soundVisualization_));
        soundCandidate_.reset();
        if (sampled) soundCandidate_ = RoviroSoundCandidate{*soundVisualization_, *sampled};
    } else {
        soundCandidate_.reset();
    }
    return detections;
}

}  // namespace burlix
