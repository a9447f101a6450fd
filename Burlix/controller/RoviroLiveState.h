#pragma once
// RoviroLiveState: the model behind the live sound monitor. It keeps a short sliding history of
// the live model's published frames, the detections the controller recorded, the shadow model's
// frames and detections, and the dictation application's voice-activity reports, and answers
// the few questions the monitor asks of them (is audio arriving, does a sound match now, how
// long ago did it last match).
//
// One per controller (`BurlixController::liveSounds`), fed and read on the main actor only. All
// times are seconds on the uptime clock. The published values count each assignment under
// "RoviroLiveState.<name>"; additions to the detection lists and the speech history are
// announced on `changed` before they happen and counted too ("RoviroLiveState.detections",
// "…shadowDetections", "…sileroHistory").
#include <optional>
#include <vector>

#include "Burlix/guards/RoviroContextState.h"
#include "BurlixCore/recognizer/RoviroLiveSampler.h"
#include "BurlixCore/sound/RoviroSound.h"
#include "Platform/Published.h"

namespace burlix {

// One published frame as the monitor keeps it.
struct RoviroLiveSample {
    double time = 0;
    float power = 0;
    // Highest probability of each sound since the previous published frame (the frame's own
    // probabilities when it carries no peaks).
    RoviroSoundMap<float> peaks;
    // Sounds that met both cutoffs in this frame or any frame since the previous one.
    RoviroSoundSet matched;
    bool operator==(const RoviroLiveSample&) const = default;
};

struct RoviroLiveDetection {
    enum class Outcome { recognized, blocked };
    RoviroSound sound;
    double time = 0;
    Outcome outcome = Outcome::recognized;
    bool operator==(const RoviroLiveDetection&) const = default;
};

class RoviroLiveState {
public:
    // A voice-activity report of the dictation application: its time and what it said.
    struct SpeechEntry {
        double time = 0;
        std::optional<bool> active;
        bool operator==(const SpeechEntry&) const = default;
    };

    // Seconds of history the monitor shows; one more second is kept.
    static constexpr double window = 6.0;
    // A live frame older than this is no longer "recent audio".
    static constexpr double recentAudioSeconds = 0.4;
    // A model frame is 15 ms of audio.
    static constexpr double frameSeconds = 0.015;

    explicit RoviroLiveState(PublicationCounters& counters);
    RoviroLiveState(const RoviroLiveState&) = delete;
    RoviroLiveState& operator=(const RoviroLiveState&) = delete;

    // --- published ---
    Published<std::optional<RoviroLiveFrame>> frame;
    Published<std::vector<RoviroShadowLiveRow>> shadowRows;
    Published<std::optional<RoviroLiveFrame>> shadowFrame;
    Published<std::optional<bool>> speechActive;
    // Sent before a detection or a speech history entry is added.
    ChangeNotice changed;

    // --- kept, written only by the operations below ---
    const std::vector<RoviroLiveSample>& samples() const { return samples_; }
    const std::vector<RoviroLiveDetection>& detections() const { return detections_; }
    const std::vector<SpeechEntry>& sileroHistory() const { return sileroHistory_; }
    const std::vector<RoviroLiveSample>& shadowSamples() const { return shadowSamples_; }
    const std::vector<RoviroLiveDetection>& shadowDetections() const { return shadowDetections_; }
    double capturedAt() const { return capturedAt_; }
    double shadowCapturedAt() const { return shadowCapturedAt_; }
    const RoviroSoundMap<double>& shadowFlashes() const { return shadowFlashes_; }
    std::optional<double> speechObservedAt() const { return speechObservedAt_; }
    std::optional<double> lastSpeechAt() const { return lastSpeechAt_; }
    std::optional<double> lastModelSpeechAt() const { return lastModelSpeechAt_; }

    // --- feeds ---
    // Takes a live frame captured at `capturedAt`; one older than the latest (or a time that is
    // not finite) is dropped, an equal time is taken.
    void update(const RoviroLiveFrame& frame, double capturedAt);
    // Marks a live detection; nothing before the first frame.
    void recordDetection(const RoviroSound& sound, double at, RoviroLiveDetection::Outcome outcome);
    // Sets the shadow sounds shown (only admissible sound names); other rows drop the shadow
    // history.
    void configureShadow(std::vector<RoviroShadowLiveRow> rows);
    void clearShadow();
    void updateShadow(const RoviroLiveFrame& frame, double capturedAt);
    // A shadow detection at `at`, observed at `observedAt`; only for a sound with a row.
    void recordShadowDetection(const RoviroSound& sound, double at, double observedAt);
    // The dictation application's voice-activity report; a stale one changes nothing.
    void updateSpeech(const QuennivarSpeechObservation& observation);
    // Empties the live and shadow history for a fresh start; the dictation application's
    // voice-activity state stays.
    void clear();

    // --- queries ---
    bool hasRecentAudio(double now) const;
    bool shadowHasRecentAudio(double now) const;
    // Whether the live model hears speech now; none without recent audio.
    std::optional<bool> modelSpeechActive(double now) const;
    // Seconds since the sound last matched in the live model (for speech: since the dictation
    // application last reported it); none when unknown.
    std::optional<double> lastMatchAge(const RoviroSound& sound, double now) const;
    // Seconds since the shadow model's latest detection of the sound was observed.
    std::optional<double> shadowMatchAge(const RoviroSound& sound, double now) const;

private:
    static bool modelSaysSpeech(const RoviroLiveFrame& frame);
    static RoviroLiveSample sampleOf(const RoviroLiveFrame& frame, double time);
    // The oldest time still kept for history up to `time`.
    static double cutoffOf(double time) { return time - window - 1; }
    void trim(double before);
    // Keeps the newest speech report before `cutoff` and drops the older ones.
    void trimSpeechHistory(double cutoff);
    // Announces and counts an addition to one of the kept lists.
    void announce(std::optional<PublicationCounter>& counter, std::string_view label);

    PublicationCounters& counters_;
    std::optional<PublicationCounter> detectionsCounter_;
    std::optional<PublicationCounter> shadowDetectionsCounter_;
    std::optional<PublicationCounter> sileroHistoryCounter_;

    std::vector<RoviroLiveSample> samples_;
    std::vector<RoviroLiveDetection> detections_;
    std::vector<SpeechEntry> sileroHistory_;
    std::vector<RoviroLiveSample> shadowSamples_;
    std::vector<RoviroLiveDetection> shadowDetections_;
    double capturedAt_ = 0;
    double shadowCapturedAt_ = 0;
    RoviroSoundMap<double> shadowFlashes_;
    std::optional<double> speechObservedAt_;
    std::optional<double> lastSpeechAt_;
    std::optional<double> lastModelSpeechAt_;
};

}  // namespace burlix
