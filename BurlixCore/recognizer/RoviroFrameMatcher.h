#pragma once
// RoviroFrameMatcher: turns, frame by frame, the model's probabilities and the frame's power into
// detections, with the records that explain every hold, rejection, veto and near miss.
//
// One matcher belongs to each recogniser, which feeds it every frame it cuts (classified or not),
// reads its per-frame outputs after each call and forwards reset and interruption. It has three
// halves sharing this class and the one per-frame call:
// - pop and cluck, decided by fixed thresholds from RoviroRecognizerSettings, cooldowns, mutual
//   suppression, optional sequence latching and a minimum run of confident cluck frames
//   (RoviroFrameMatcher.cpp);
// - every other sound, through the generic matcher: start and release durations, continuation
//   thresholds, call dips, cooldowns and held-sound activity (RoviroFrameMatcherGeneric.cpp);
// - blocker vetoes, recognition blockers, evidence bookkeeping, blocker spans and blocked near
//   misses (RoviroFrameMatcherVetoes.cpp).
//
// Frames are the recogniser's: one per 240 samples at 16 kHz (15 ms); indices are signed 64-bit and
// must increase from call to call. Timing is held as inclusive until-frame indices (−1: none) and
// run counters, never as history.
//
// Thresholds: a probability threshold is met when it lies in 0...1 and the probability is at least
// the threshold; a power threshold when it is finite, not negative, and the power is at least it.
// An invalid threshold is never met and a NaN value meets nothing; settings are never corrected.
// Where sounds are iterated, the order is ascending by raw value, so offline replays and live runs
// break ties alike.
//
// Not thread-safe and without locks: one thread (the recogniser's) uses it, one call at a time.
// isContinuous and the blocker queries of RoviroSoundSettings may read the sound registry under
// the registry's own lock.
#include <cstdint>
#include <optional>
#include <vector>

#include "BurlixCore/recognizer/CluckCandidate.h"
#include "BurlixCore/recognizer/CluckCandidateSampler.h"
#include "BurlixCore/recognizer/CluckRejectionReasons.h"
#include "BurlixCore/recognizer/PopEvidence.h"
#include "BurlixCore/recognizer/RoviroBlockedNearMiss.h"
#include "BurlixCore/recognizer/RoviroBlockerSpan.h"
#include "BurlixCore/recognizer/RoviroDetection.h"
#include "BurlixCore/sound/RoviroRecognizerSettings.h"
#include "BurlixCore/sound/RoviroSound.h"
#include "BurlixCore/recognizer/RoviroSoundActivity.h"
#include "BurlixCore/sound/RoviroSoundSettings.h"

namespace burlix {

class RoviroFrameMatcher {
public:
    // A blocker's own thresholds against one blocked sound: while the blocker's probability and the
    // frame power meet them, and for `frames` frames after, the sound cannot become ready to fire.
    struct VetoRule {
        RoviroSound sound;    // the vetoed sound (owner of the settings)
        RoviroSound blocker;  // the sound whose probability vetoes it
        float confidence = 0;
        float power = 0;
        std::int64_t frames = 0;  // frames after the blocker's last qualifying frame

        // All five fields; floats numerically, so a rule holding NaN is unequal to itself.
        bool operator==(const VetoRule&) const = default;
    };

    // A blocker in force against a sound: its last evidence frame and its probability then.
    struct BlockerEvidence {
        RoviroSound sound;
        std::int64_t frame = 0;
        std::optional<float> confidence;

        bool operator==(const BlockerEvidence&) const = default;
    };

    struct FrameResult {
        std::vector<RoviroDetection> detections;  // the pop or cluck first, then the generic sounds
        std::optional<CluckCandidate> rejectedCluck;  // sampled, only while the cluck plot is shown
    };

    // One generic sound's judgement of a frame: empty reasons and not ongoing means it fired, or
    // was ready and held back by a recognition blocker (then the reasons are otherSound).
    struct SoundEvidence {
        RoviroSound sound;
        float probability = 0;
        CluckRejectionReasons reasons;
        bool ongoing = false;     // a latched continuous sound met its thresholds again
        bool wasLatched = false;  // latched when the frame was judged (after the call dip)

        bool operator==(const SoundEvidence&) const = default;
    };

    struct CompoundBlockerState {
        bool blocked = false;
        RoviroSoundMap<std::int64_t> ages;
    };

    static constexpr std::int64_t roomFrames = 12;           // power history for the room power
    static constexpr float callDipFraction = 0.35f;          // a dip is power below 35 % of the peak
    static constexpr std::int64_t callDipMinimumFrames = 3;  // no dip within 3 frames of firing
    static constexpr float callDipRiseFraction = 0.02f;      // room-relative re-arm rise
    static constexpr std::int64_t spanGapFrames = 8;         // a span stays open this long after evidence

    // `minimumCluckFrames`: the confident cluck frames needed before a cluck fires (the recogniser
    // passes 1 for the standard model, 2 otherwise). Builds the veto rules.
    RoviroFrameMatcher(const RoviroRecognizerSettings& settings, std::int64_t minimumCluckFrames);

    RoviroFrameMatcher(const RoviroFrameMatcher&) = delete;
    RoviroFrameMatcher& operator=(const RoviroFrameMatcher&) = delete;
    RoviroFrameMatcher(RoviroFrameMatcher&&) = default;
    RoviroFrameMatcher& operator=(RoviroFrameMatcher&&) = default;

    // --- configuration ---
    const RoviroRecognizerSettings& settings() const { return settings_; }
    // A value that differs in any field restarts the cluck run and rebuilds the veto rules.
    void setSettings(const RoviroRecognizerSettings& settings);

    const RoviroSoundMap<RoviroSoundSettings>& soundSettings() const { return soundSettings_; }
    // An equal map changes nothing. Otherwise: the judged sounds become the built-ins followed by
    // the other keys in raw-value order; blocking sounds and veto rules are rebuilt; a sound that is
    // now off or without settings loses its state, a sound whose settings changed restarts its run
    // (latch and cooldown stay); a changed cluck entry restarts the cluck run; a changed entry of
    // the visualised sound resets its plot sampler.
    void setSoundSettings(const RoviroSoundMap<RoviroSoundSettings>& soundSettings);

    // Marks sounds that are not built in as continuous (true) or not, overriding the registry.
    const RoviroSoundMap<bool>& soundKinds() const { return soundKinds_; }
    // Every sound whose entry differs between the old and the new map loses its matching state.
    void setSoundKinds(const RoviroSoundMap<bool>& soundKinds);

    bool cluckVisualizationEnabled() const { return cluckVisualizationEnabled_; }
    // A different value resets the cluck plot sampler.
    void setCluckVisualizationEnabled(bool enabled);

    const std::optional<RoviroSound>& soundVisualization() const { return soundVisualization_; }
    // A different value resets the sound plot sampler and clears soundCandidate.
    void setSoundVisualization(const std::optional<RoviroSound>& sound);

    // Measure call dips relative to the room power (the lowest of the last 12 frame powers).
    bool roomRelativeDip() const { return roomRelativeDip_; }
    void setRoomRelativeDip(bool roomRelative) { roomRelativeDip_ = roomRelative; }

    // --- the frame ---
    // Judges one frame: its power; the pop, cluck and background probabilities (absent when the
    // frame was not classified or the model lacks the label); the other sounds' probabilities
    // (empty when not classified; a missing sound counts as 0); the blockers to ignore on this
    // frame (heard from the computer's own loudspeaker: they still fire but neither suppress nor
    // count as evidence); the frame index. After it returns, popEvidence, soundCandidate,
    // soundActivities, closedBlockerSpans and blockedNearMisses hold what this frame produced.
    FrameResult process(float power, std::optional<float> popProbability, std::optional<float> cluckProbability,
                        std::optional<float> backgroundProbability,
                        const RoviroSoundMap<float>& soundProbabilities, const RoviroSoundSet& ignoredBlockers,
                        std::int64_t frameIndex);

    // A new stream: forget all timing state. Configuration stays.
    void reset();
    // A gap in the audio: forget runs and sampling, keep cooldowns, latches and evidence.
    void interruptAudio();

    // --- this frame's outputs ---
    const std::optional<PopEvidence>& popEvidence() const { return popEvidence_; }
    const std::optional<RoviroSoundCandidate>& soundCandidate() const { return soundCandidate_; }
    const std::vector<RoviroSoundActivity>& soundActivities() const { return soundActivities_; }
    const std::vector<RoviroBlockerSpan>& closedBlockerSpans() const { return closedBlockerSpans_; }
    const std::vector<RoviroBlockedNearMiss>& blockedNearMisses() const { return blockedNearMisses_; }
    // Each generic sound that is on, as this frame judged it, in the order of matchedSounds.
    const std::vector<SoundEvidence>& soundEvidence() const { return soundEvidence_; }

    // --- state read by the recogniser ---
    const std::vector<RoviroSound>& matchedSounds() const { return matchedSounds_; }
    const RoviroSoundSet& blockingSounds() const { return blockingSounds_; }
    const std::vector<VetoRule>& vetoRules() const { return vetoRules_; }
    std::int64_t minimumCluckFrames() const { return minimumCluckFrames_; }

    // The cluck's thresholds and cooldown: its per-sound entry when there is one, else the
    // recogniser settings.
    float cluckConfidence() const;
    float cluckPower() const;
    double cluckCooldown() const;

    // Continuity as the matcher sees it: a built-in by the catalogue; any other sound by its
    // soundKinds entry, else by the registry.
    bool isContinuous(const RoviroSound& sound) const;

    // --- blocker and veto queries (also asked by the recogniser) ---
    // One entry per veto active against `sound` at `frameIndex`, in rule order.
    std::vector<BlockerEvidence> activeVetoes(const RoviroSound& sound, std::int64_t frameIndex) const;
    // One entry per recognition blocker of `sound` (under `settings`) whose evidence is within its
    // recognition block duration, in raw-value order of the blockers.
    std::vector<BlockerEvidence> recentBlockers(const RoviroSound& sound, const RoviroSoundSettings& settings,
                                                std::int64_t frameIndex) const;
    // `sound` has stored settings and a recognition blocker in force (on or off does not matter).
    bool blockedByOtherSound(const RoviroSound& sound, std::int64_t frameIndex) const;
    // `sound` is on and free of every recognition blocker and veto (the horse-call partner probe).
    bool allowsRelaxedPartner(const RoviroSound& sound, std::int64_t frameIndex) const;
    CompoundBlockerState compoundBlockerState(const RoviroSound& sound, std::int64_t frameIndex) const;
    // Frames since the last evidence of each recognition blocker of `sound`, and of speech and
    // background, that has any (never negative; `sound` itself left out).
    RoviroSoundMap<std::int64_t> blockerAges(const RoviroSound& sound, std::int64_t frameIndex) const;
    // The lowest usable power threshold of the veto rules of sounds that are on.
    std::optional<float> vetoPowerFloor() const;
    // Every sound that can block something: the blocking sounds, every veto blocker, and pop,
    // cluck, speech and background.
    RoviroSoundSet blockerLabels() const;

    // --- conversions and tests shared by the matcher and the recogniser ---
    // Cooldowns and block durations: 0 unless positive and finite, else
    // ⌈min(s, 86400) × 16000 / 240 − 0.000001⌉ (so exact multiples of 15 ms do not round up).
    static std::int64_t cooldownFrames(double seconds);
    // Start and release durations: the largest integer (never reached) for a negative or non-finite
    // value, else max(1, ⌈min(s, 60) × 16000 / 240 − 0.000001⌉), widened to double first: a 0.6 s
    // float lies just above 0.6 and gives 41 frames.
    static std::int64_t durationFrames(float seconds);
    // The frame is judged: its power is finite and above 15.
    static bool shouldClassify(float power);
    static bool meetsProbability(float probability, float threshold);
    static bool meetsPower(float power, float threshold);
    // A call has ended: power below 35 % of the peak, measured above the room when `roomRelative`.
    static bool dipsBetweenCalls(float power, float peak, float room, bool roomRelative);

private:
    // A frame's probability at or above this is drawn on the live plots.
    static constexpr float plotProbability = 0.5f;

    // Per-sound state of the generic matcher.
    struct SoundMatch {
        std::int64_t confidentFrames = 0;  // consecutive frames that met the thresholds
        std::int64_t quietFrames = 0;      // consecutive frames that missed them (or were not judged)
        bool latched = false;              // fired and not yet released (continuous: active)
        std::int64_t blockedUntil = -1;    // in its cooldown up to and including this frame
        bool feedbackActive = false;       // the activity state last reported
        std::int64_t feedbackFrame = -1;   // frame of the last activity report
        float peakPower = 0;               // highest power of the current call
        std::int64_t latchedAt = 0;        // frame of the last firing
        float reArmPower = 0;              // after a call dip: power the next call must reach
        float roomPower = 0;               // follows the room while unlatched, frozen while latched
        std::optional<float> dipFloor;     // after a room-relative dip: lowest power since
        float dipRise = 0;                 // after a room-relative dip: rise the next call needs
    };

    struct FrameEvidence {
        std::int64_t frame = 0;
        float confidence = 0;
    };

    // A blocker span that is still open.
    struct OpenSpan {
        std::int64_t start = 0;
        std::int64_t last = 0;
        std::int64_t frames = 0;
        float peakConfidence = 0;
        float peakPower = 0;
    };

    // The probabilities of one frame as the span tracker reads them: pop and cluck from their own
    // values, every other sound from the map; 0 when absent.
    struct FrameProbabilities {
        std::optional<float> pop;
        std::optional<float> cluck;
        const RoviroSoundMap<float>& others;
        float of(const RoviroSound& sound) const;
    };

    struct PopPlot {
        std::optional<CluckCandidate> candidate;
        bool accepted = false;
    };

    // --- pop and cluck (RoviroFrameMatcher.cpp) ---
    void updateSequenceLatch(bool sequence, bool candidate, const RoviroSound& sound, bool& latched,
                             std::int64_t& quietFrames);
    // Decides the cluck; returns its detection when it fires.
    std::optional<RoviroDetection> decideCluck(float cluckProbability, float power, bool cluckSequence,
                                               std::int64_t frameIndex, std::optional<CluckCandidate>& rejected);
    void fileCluckNearMiss(float cluckProbability, float power, CluckRejectionReasons reasons,
                           std::vector<BlockerEvidence> evidence, bool blockedByOther, std::int64_t frameIndex);
    std::optional<RoviroDetection> decidePop(float popProbability, float power, bool popSequence, bool cluckFired,
                                             std::int64_t frameIndex);
    // Notes the frame as speech for the pop when the speech label meets the speech sound's own
    // thresholds (its entry, else its defaults) and was not heard from our own loudspeaker.
    void noteSpeechForPop(float power, const RoviroSoundMap<float>& probabilities, std::int64_t frameIndex);
    // The pop lists speech among its recognition blockers and speech was noted on this frame or
    // within the pop's block duration for speech before it.
    bool popHeldBySpeech(std::int64_t frameIndex) const;

    // --- generic sounds (RoviroFrameMatcherGeneric.cpp) ---
    void noteRecentPower(float power);
    // Fills soundEvidence_ with this frame's judgement of every generic sound that is on.
    void collectSoundEvidence(float power, const RoviroSoundMap<float>& probabilities, std::int64_t frameIndex);
    // Fires the ready entries of soundEvidence_ that no recognition blocker holds back.
    std::vector<RoviroDetection> resolveSounds(float power, std::int64_t frameIndex);
    float startSeconds(const RoviroSound& sound, const RoviroSoundSettings& settings, bool continuous) const;
    float releaseSeconds(const RoviroSound& sound, const RoviroSoundSettings& settings, bool continuous) const;

    // --- vetoes, evidence, spans, near misses (RoviroFrameMatcherVetoes.cpp) ---
    void rebuildVetoRules();
    void noteVetoEvidence(float power, std::optional<float> popProbability, std::optional<float> cluckProbability,
                          const RoviroSoundMap<float>& probabilities, std::int64_t frameIndex);
    void noteEvidence(const RoviroSound& sound, std::int64_t frameIndex, float confidence);
    void trackBlockerSpans(std::int64_t frameIndex, float power, const FrameProbabilities& confidence);
    void noteBlockedNearMiss(const RoviroSound& sound, float confidence, float power, std::int64_t frameIndex,
                             const std::vector<BlockerEvidence>& evidence);
    // The blocker's own probability and power thresholds, for a veto rule that sets neither.
    std::pair<float, float> blockerThresholds(const RoviroSound& blocker) const;

    // Declaration order follows the matcher's data model.
    RoviroRecognizerSettings settings_;
    std::vector<RoviroSound> matchedSounds_;                // judged every frame, in this order
    RoviroSoundMap<RoviroSoundSettings> soundSettings_;
    RoviroSoundMap<bool> soundKinds_;
    bool cluckVisualizationEnabled_ = false;
    std::optional<RoviroSound> soundVisualization_;
    std::optional<RoviroSoundCandidate> soundCandidate_;  // this frame's sampled plot candidate
    PopPlot popPlot_;                                     // this frame's pop plot point
    std::optional<PopEvidence> popEvidence_;              // this frame's pop explanation
    std::vector<RoviroSoundActivity> soundActivities_;    // this frame's activity reports
    std::int64_t popBlockedUntilFrame_ = -1;              // never below popContextSuppressedUntilFrame_
    bool popRearmed_ = true;                              // a non-candidate frame since the last pop
    std::int64_t popContextSuppressedUntilFrame_ = -1;    // pops held after a cluck passed its checks
    std::int64_t cluckCooldownUntilFrame_ = -1;
    std::int64_t popSuppressesCluckUntilFrame_ = -1;      // clucks held after a pop fired
    // The last frame whose speech label met the speech sound's thresholds (−1: none). Raw frames,
    // without the speech sound's start run: a plosive that opens an utterance is judged with the
    // vowel the model already hears ahead of it, not after speech has been confirmed.
    std::int64_t popSpeechFrame_ = -1;
    std::int64_t confidentCluckFrames_ = 0;
    std::int64_t minimumCluckFrames_;
    CluckCandidateSampler sampler_;                       // rejected clucks for the plot
    CluckCandidateSampler soundSampler_;                  // the visualised sound's candidates
    bool roomRelativeDip_ = false;
    std::vector<float> recentPowers_;                     // ring of the last roomFrames powers
    std::size_t recentPowersNext_ = 0;
    RoviroSoundMap<SoundMatch> soundMatches_;
    RoviroSoundMap<OpenSpan> openSpans_;
    std::vector<RoviroBlockerSpan> closedBlockerSpans_;   // spans closed on this frame
    RoviroSoundSet ignoredEvidence_;                      // blockers ignored on this frame
    RoviroSoundMap<std::int64_t> lastSoundFrames_;        // last frame of each sound's evidence
    RoviroSoundMap<float> lastSoundConfidences_;          // its probability then
    std::optional<FrameEvidence> acceptedPopEvidence_;    // the last pop that fired
    std::vector<VetoRule> vetoRules_;
    RoviroSoundMap<RoviroSoundMap<FrameEvidence>> vetoEvidence_;  // vetoed sound → blocker → last hit
    std::vector<RoviroBlockedNearMiss> blockedNearMisses_;        // near misses filed on this frame
    bool popSequenceLatched_ = false;
    bool cluckSequenceLatched_ = false;
    std::int64_t popSequenceQuietFrames_ = 0;
    std::int64_t cluckSequenceQuietFrames_ = 0;
    RoviroSoundSet blockingSounds_;  // recognition blockers of every sound that is on
    std::vector<SoundEvidence> soundEvidence_;  // this frame's generic judgements
    RoviroSoundMap<float> frameProbabilities_;  // this frame's probabilities, background included
};

}  // namespace burlix
