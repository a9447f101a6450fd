#pragma once
// NativeRoviroRecognizer: the recogniser of one audio stream. It is fed blocks of mono 16 kHz
// float samples, cuts them into 480-sample windows every 240 samples (frames 15 ms apart,
// numbered from 1 after a reset), measures each window's power, runs the noise model on the
// windows loud enough to matter (the classification floors), and hands every frame, in a fixed
// order, to the stages that decide what was heard: quiet boost, speech gate, live rows, speech
// dropouts, harvest windows, the frame matcher (pop, cluck, generic sounds, vetoes) and the
// horse-call partner probe.
//
// Calling order: construct; set the configuration; then for each block call `process` and take
// the call's outputs before the next call (every call empties them first); `interruptAudio()`
// after lost or dropped audio; `reset()` when the stream stops or is replaced. Configuration
// survives all three.
//
// Frame times: a call's newest window is stamped with the block's end time T and every older
// frame 15 ms earlier per index, so frame k of a call lies at T − max(F − k, 0) × 0.015 s with F
// = frameIndex() after the call. Raw frames carry an absolute time (origin + k × 0.015 s) while
// a time origin is known.
//
// Threads: not safe for concurrent use; one owner drives it on one thread and sets its
// configuration there. It starts no threads. Inside `process` it takes, never nested, the
// quiet-boost settings lock and the statistics lock once per call, the harvest settings lock per
// frame and kind, the sound registry's lock for labels that are not built in, and whatever the
// installed hooks take. The static hooks are set once at start-up, before any recogniser runs,
// and read without a lock.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "BurlixCore/recognizer/ClipHarvest.h"
#include "BurlixCore/recognizer/CluckCandidate.h"
#include "BurlixCore/recognizer/HarvestInfo.h"
#include "BurlixCore/recognizer/PartnerLookback.h"
#include "BurlixCore/recognizer/PopEvidence.h"
#include "BurlixCore/recognizer/QuietBoost.h"
#include "BurlixCore/recognizer/QuietHit.h"
#include "BurlixCore/recognizer/RoviroBlockedNearMiss.h"
#include "BurlixCore/recognizer/RoviroBlockerSpan.h"
#include "BurlixCore/runtime/RoviroContextBuffer.h"
#include "BurlixCore/recognizer/RoviroDetection.h"
#include "BurlixCore/runtime/RoviroFeatureExtractor.h"
#include "BurlixCore/recognizer/RoviroFrameMatcher.h"
#include "BurlixCore/recognizer/RoviroLiveSampler.h"
#include "BurlixCore/runtime/RoviroModel.h"
#include "BurlixCore/sound/RoviroModelChoice.h"
#include "BurlixCore/sound/RoviroRecognizerSettings.h"
#include "BurlixCore/sound/RoviroSound.h"
#include "BurlixCore/recognizer/RoviroSoundActivity.h"
#include "BurlixCore/sound/RoviroSoundSettings.h"
#include "BurlixCore/recognizer/RoviroSpeechGate.h"
#include "BurlixCore/recognizer/SpeechDropoutDetector.h"

namespace burlix {

class NativeRoviroRecognizer {
public:
    static constexpr std::int64_t sampleRate = 16000;
    static constexpr std::int64_t windowSamples = 480;
    static constexpr std::int64_t hopSamples = 240;
    // The lowest power at which a frame is judged (unless a raw-frame floor lets quieter ones in).
    static constexpr float minimumPower = 15;
    // Harvest diagnostics keep at most this many windows per kind (an hour of frames); beyond it
    // the older half is dropped, so a log left on in live use cannot grow without bound.
    static constexpr std::size_t maximumHarvestLogFrames = 240'000;

    // The power floors of one call: frames under `effective` are not classified.
    struct ClassificationFloors {
        float nonRecorder = 0;           // the lowest power at which a live rule could act
        std::optional<float> recorder;   // the lowest power of the active sample recorders

        float effective() const;
        // recorder present, power below nonRecorder and at least recorder (NaN never).
        bool isRecorderOnly(float power) const;

        bool operator==(const ClassificationFloors&) const = default;
    };

    struct RawFrame {
        std::int64_t frameIndex = 0;
        std::optional<double> at;                    // origin + k × 0.015 s, when an origin is known
        float power = 0;
        std::map<std::string, float> probabilities;  // admitted labels of rawFrameLabels; 0 unclassified
        std::set<std::string> blockedSounds;         // labels of rawFrameBlockerLabels blocked now
        std::map<std::string, RoviroSoundMap<std::int64_t>> blockerAgeFrames;

        bool operator==(const RawFrame&) const = default;
    };

    struct SpeechFrame {
        std::int64_t frameIndex = 0;
        float probability = 0;  // −∞ without a speech label or when the speech came from our own output
        float power = 0;
        std::optional<float> pop;
        std::optional<float> background;

        bool operator==(const SpeechFrame&) const = default;
    };

    struct BackgroundHit {
        std::int64_t frameIndex = 0;  // the event's first qualifying frame
        std::string sound;            // "background" or "speech-sample"
        HarvestInfo info;

        bool operator==(const BackgroundHit&) const = default;
    };

    struct OpenHarvestRun {
        ClipHarvest recorder = ClipHarvest::background;
        std::int64_t start = 0;
        std::string sound;
        float threshold = 0;

        bool operator==(const OpenHarvestRun&) const = default;
    };

    using SpeakerHeard = std::function<bool(const std::string& label, double time)>;
    using WorkDone = std::function<void()>;

    // --- process-wide hooks (set once at start-up, read without a lock) ---
    // Whether the computer's own output played `label` around `time`. Copied into each new
    // recogniser; the default always answers false.
    static inline SpeakerHeard defaultSpeakerHeard = [](const std::string&, double) { return false; };
    // Starts accounting harvest work (true) or recorder-only classification (false); the returned
    // function ends it and is called once, on the recogniser's thread. The default does nothing.
    static inline std::function<WorkDone(bool)> beginWarehouseWork = [](bool) { return WorkDone([] {}); };
    // The same for quiet-boost scoring.
    static inline std::function<WorkDone()> beginQuietWork = [] { return WorkDone([] {}); };

    // Builds the label tables and registers the model's sounds with the sound registry. `model`
    // must not be null.
    NativeRoviroRecognizer(std::shared_ptr<const RoviroModel> model, const RoviroRecognizerSettings& settings,
                           RoviroModelChoice choice);

    NativeRoviroRecognizer(const NativeRoviroRecognizer&) = delete;
    NativeRoviroRecognizer& operator=(const NativeRoviroRecognizer&) = delete;

    // Feeds the next block of the stream; `capturedAt` is the time of its last sample on the
    // caller's clock (absent offline). Returns the detections completed by this call's frames, in
    // frame order. A block holding NaN or infinity is dropped whole as after interruptAudio().
    std::vector<RoviroDetection> process(std::span<const float> samples, std::optional<double> capturedAt);

    // A new stream follows: frame numbering restarts at 1.
    void reset();
    // Caps a steady bed in the features the model reads (RoviroFeatureExtractor::setBedCap), for
    // a model trained on such features; the floor starts anew.
    void capSteadyBed(bool on);
    // With the cap on: learns the bed from `heard`, audio from before the stream, window by window
    // (as a program that has listened for a while knows its room). Nothing else changes.
    void settleSteadyBed(std::span<const float> heard);
    // The stream continues after a gap: frame indices keep rising, windows restart.
    void interruptAudio();
    // As interruptAudio(), then the next window taken is window sampleOffset / 240 + 1 of a stream
    // whose sample 0 lies at `origin`. Needs a non-negative multiple of 240.
    void primeReference(std::int64_t sampleOffset, double origin);

    // --- configuration ---
    const RoviroRecognizerSettings& settings() const { return matcher_.settings(); }
    void setSettings(const RoviroRecognizerSettings& settings) { matcher_.setSettings(settings); }
    const RoviroSoundMap<RoviroSoundSettings>& soundSettings() const { return matcher_.soundSettings(); }
    void setSoundSettings(const RoviroSoundMap<RoviroSoundSettings>& soundSettings);
    const RoviroSoundMap<bool>& soundKinds() const { return matcher_.soundKinds(); }
    void setSoundKinds(const RoviroSoundMap<bool>& soundKinds) { matcher_.setSoundKinds(soundKinds); }
    bool cluckVisualizationEnabled() const { return matcher_.cluckVisualizationEnabled(); }
    // Every set, changed or not, empties rejectedCluckCandidates.
    void setCluckVisualizationEnabled(bool enabled);
    const std::optional<RoviroSound>& soundVisualization() const { return matcher_.soundVisualization(); }
    // Every set, changed or not, empties soundCandidates.
    void setSoundVisualization(const std::optional<RoviroSound>& sound);
    bool roomRelativeDip() const { return matcher_.roomRelativeDip(); }
    void setRoomRelativeDip(bool roomRelative) { matcher_.setRoomRelativeDip(roomRelative); }
    // The gate's settings; absent when there is no gate.
    std::optional<RoviroSpeechGateSettings> speechGateSettings() const;
    // Absent removes the gate; a value equal to the gate's settings, as given or once sanitised,
    // changes nothing; any other value makes a new closed gate with the sanitised settings. A removal or a new gate empties
    // speechGateTransitions.
    void setSpeechGateSettings(const std::optional<RoviroSpeechGateSettings>& settings);
    float powerScale() const { return powerScale_; }
    void setPowerScale(float scale) { powerScale_ = scale; }
    const std::optional<float>& speechFramesPower() const { return speechFramesPower_; }
    void setSpeechFramesPower(std::optional<float> power) { speechFramesPower_ = power; }
    bool observesQuietWindows() const { return observesQuietWindows_; }
    // Switching off discards the open quiet run without a hit.
    void setObservesQuietWindows(bool observes);
    const PartnerLookbackSettings& partnerLookback() const { return partnerProbe_.settings(); }
    void setPartnerLookback(const PartnerLookbackSettings& settings) { partnerProbe_.setSettings(settings); }
    bool probesPartners() const { return probesPartners_; }
    void setProbesPartners(bool probes) { probesPartners_ = probes; }
    bool harvestsAll() const { return harvestsAll_; }
    void setHarvestsAll(bool all) { harvestsAll_ = all; }
    // Diagnostics of every evaluated harvest window (offline tools); bounded per kind, see
    // maximumHarvestLogFrames.
    struct HarvestLogEntry {
        std::int64_t frame = 0;
        float score = 0;
        float power = 0;
        bool qualifies = false;
        bool operator==(const HarvestLogEntry&) const = default;
    };
    using HarvestWindowLog = std::map<ClipHarvest, std::vector<HarvestLogEntry>>;
    const std::optional<HarvestWindowLog>& harvestWindowLog() const { return harvestWindowLog_; }
    void setHarvestWindowLog(std::optional<HarvestWindowLog> log) { harvestWindowLog_ = std::move(log); }
    bool liveMonitoringEnabled() const { return liveMonitoringEnabled_; }
    // A change makes the live sampler fresh and liveFrame absent.
    void setLiveMonitoringEnabled(bool enabled);
    const std::vector<RoviroShadowLiveRow>& shadowLiveRows() const { return shadowLiveRows_; }
    // A different list drops the shadow row state; an equal one keeps it.
    void setShadowLiveRows(const std::vector<RoviroShadowLiveRow>& rows);
    bool judgesEveryWindow() const { return judgesEveryWindow_; }
    void setJudgesEveryWindow(bool judges) { judgesEveryWindow_ = judges; }
    const std::set<std::string>& rawFrameLabels() const { return rawFrameLabels_; }
    void setRawFrameLabels(std::set<std::string> labels) { rawFrameLabels_ = std::move(labels); }
    const std::set<std::string>& rawFrameBlockerLabels() const { return rawFrameBlockerLabels_; }
    void setRawFrameBlockerLabels(std::set<std::string> labels) { rawFrameBlockerLabels_ = std::move(labels); }
    const std::optional<float>& rawFramePowerFloor() const { return rawFramePowerFloor_; }
    void setRawFramePowerFloor(std::optional<float> floor) { rawFramePowerFloor_ = floor; }
    const SpeakerHeard& speakerHeard() const { return speakerHeard_; }
    void setSpeakerHeard(SpeakerHeard heard) { speakerHeard_ = std::move(heard); }
    // For offline replays that explain what the recogniser did: called with every frame it cuts,
    // before the frame's stages run: the frame's index and power, the model's scores when the
    // frame was classified (else null), and `input`, which makes the model's input for the frame
    // for a caller that wants the scores of a frame left unclassified (valid during the call
    // only). None by default.
    using FrameObserver = std::function<void(std::int64_t frameIndex, float power, const std::vector<float>* probabilities,
                                             const std::function<std::vector<float>()>& input)>;
    void setFrameObserver(FrameObserver observer) { frameObserver_ = std::move(observer); }

    // --- read-only state ---
    std::int64_t frameIndex() const { return frameIndex_; }
    bool speechGateIsOpen() const { return speechGate_ && speechGate_->isOpen(); }
    // The floors of the configuration in force (reads the harvest settings and maybe the registry).
    ClassificationFloors classificationFloors() const;
    float classificationFloor() const { return classificationFloors().effective(); }
    const std::shared_ptr<const RoviroModel>& model() const { return model_; }
    const RoviroFrameMatcher& matcher() const { return matcher_; }
    // Model labels that may appear in names and metadata, with their model index, in model order.
    const std::vector<std::pair<int, std::string>>& admittedLabels() const { return admittedLabels_; }

    // --- the last call's outputs ---
    const std::vector<RoviroSpeechGateTransition>& speechGateTransitions() const { return speechGateTransitions_; }
    const std::vector<CluckCandidate>& rejectedCluckCandidates() const { return rejectedCluckCandidates_; }
    const std::vector<RoviroSoundCandidate>& soundCandidates() const { return soundCandidates_; }
    const std::vector<PopEvidence>& popEvidence() const { return popEvidence_; }
    const std::vector<BackgroundHit>& backgroundHits() const { return backgroundHits_; }
    const std::vector<QuietHit>& quietHits() const { return quietHits_; }
    const std::vector<RoviroSoundActivity>& soundActivities() const { return soundActivities_; }
    const std::vector<RoviroBlockerSpan>& blockerSpans() const { return blockerSpans_; }
    const std::vector<PartnerLookback::Report>& partnerReports() const { return partnerReports_; }
    const std::vector<RoviroBlockedNearMiss>& blockedNearMisses() const { return blockedNearMisses_; }
    const std::vector<RoviroSpeechDropout>& speechDropouts() const { return speechDropouts_; }
    const std::vector<SpeechFrame>& speechFrames() const { return speechFrames_; }
    const std::vector<RawFrame>& rawFrames() const { return rawFrames_; }
    const std::optional<RoviroLiveFrame>& liveFrame() const { return liveFrame_; }
    const std::optional<RoviroLiveFrame>& shadowLiveFrame() const { return shadowLiveFrame_; }

    // --- harvest and quiet runs ---
    // Closes the open harvest events now and returns their hits, background first (not appended
    // to backgroundHits).
    std::vector<BackgroundHit> flushHarvestRuns();
    std::vector<OpenHarvestRun> openHarvestRuns() const;
    static bool recordsBackground();
    static bool recordsSpeech();
    // Closes the open quiet run now: zero or one hit (not appended to quietHits).
    std::vector<QuietHit> flushQuietHits();
    const QuietBoostTracker& quietTracker() const { return quietTracker_; }

private:
    static constexpr std::size_t recentFrames = 133;  // harvest lookback per kind

    struct HarvestEvent {
        std::int64_t start = 0;
        std::int64_t lastQualifying = 0;
        std::int64_t bestFrame = 0;
        HarvestInfo best;
        std::int64_t first = 0;
        std::vector<float> probability;
        std::vector<float> power;
        std::vector<bool> qualifying;
        std::vector<std::string> labels;
        std::vector<std::int64_t> label;
        std::vector<std::vector<std::uint16_t>> labelRows;
    };
    struct HarvestRecent {
        std::deque<float> probability;
        std::deque<float> power;
        std::deque<std::vector<std::uint16_t>> labelRows;
    };
    struct LoudSpan {
        std::int64_t start = 0;
        std::int64_t end = 0;
    };
    // What one call of process reads once.
    struct CallContext {
        std::optional<double> capturedAt;
        std::int64_t newestFrame = 0;  // F
        bool quietRuns = false;
        QuietBoost::Settings quiet;
        std::optional<std::int64_t> capFrames;  // the clip length cap, read once when first needed
        std::optional<RoviroSoundSet> blockerLabels;
        std::int64_t maximumFrames();
    };

    void interrupt(bool resetStream);
    void runFrame(CallContext& call, std::span<const float> window, std::int64_t frame, float power,
                  const std::vector<float>* probabilities, std::vector<RoviroDetection>& detections);

    // Frame stages (NativeRoviroRecognizerStages.cpp).
    void consumeQuietWindow(CallContext& call, std::span<const float> window, std::int64_t frame, float power,
                            const std::vector<float>* probabilities);
    std::optional<std::vector<float>> quietScores(std::span<const float> window, float gain);
    void shadowRowStage(std::int64_t frame, float power, const std::vector<float>* probabilities);
    void liveRowStage(std::int64_t frame, float power, const std::vector<float>* probabilities);
    void dropoutStage(std::int64_t frame, float power, const std::vector<float>* probabilities);
    void recordRawFrame(std::int64_t frame, float power, const std::vector<float>* probabilities);
    void resetShadowLivePeaks();

    // Harvest windows (NativeRoviroRecognizerHarvest.cpp).
    void consumeHarvestWindow(CallContext& call, std::int64_t frame, float power,
                              const std::vector<float>* probabilities);
    HarvestInfo harvestRecord(ClipHarvest kind, float score, const std::string& topLabel, float power,
                              const Harvest::Settings& settings, const std::vector<float>* probabilities) const;
    void noteLabel(HarvestEvent& event, const std::optional<std::string>& label) const;
    BackgroundHit hitOf(ClipHarvest kind, const HarvestEvent& event) const;
    std::optional<LoudSpan> loudSpan() const;
    static bool inside(const HarvestEvent& event, const std::optional<LoudSpan>& span);
    void emit(ClipHarvest kind, const HarvestEvent& event);

    SpeakerHeard speakerHeard_;
    FrameObserver frameObserver_;
    std::optional<RoviroSpeechGate> speechGate_;
    std::vector<RoviroSpeechGateTransition> speechGateTransitions_;
    std::vector<CluckCandidate> rejectedCluckCandidates_;
    std::vector<RoviroSoundCandidate> soundCandidates_;
    std::vector<PopEvidence> popEvidence_;
    std::vector<BackgroundHit> backgroundHits_;
    std::vector<QuietHit> quietHits_;
    bool observesQuietWindows_ = false;
    QuietBoostTracker quietTracker_;
    std::vector<std::pair<int, RoviroSound>> quietLabels_;
    std::map<ClipHarvest, HarvestEvent> harvestEvents_;
    std::map<ClipHarvest, HarvestRecent> harvestRecent_;
    std::map<ClipHarvest, std::int64_t> lastHarvestStart_;
    std::vector<RoviroSoundActivity> soundActivities_;
    std::vector<RoviroBlockerSpan> blockerSpans_;
    std::vector<PartnerLookback::Report> partnerReports_;
    bool probesPartners_ = false;
    PlaybackSafePartnerProbe partnerProbe_;
    std::vector<RoviroBlockedNearMiss> blockedNearMisses_;
    std::vector<RoviroSpeechDropout> speechDropouts_;
    std::vector<SpeechFrame> speechFrames_;
    std::optional<float> speechFramesPower_;
    float powerScale_ = 1.0f;
    SpeechDropoutDetector dropoutDetector_;
    std::int64_t frameIndex_ = 0;
    std::shared_ptr<const RoviroModel> model_;
    RoviroFeatureExtractor featureExtractor_;
    std::optional<RoviroContextBuffer> contextBuffer_;
    std::optional<int> popIndex_;
    std::optional<int> cluckLabelIndex_;
    std::optional<int> backgroundLabelIndex_;     // absent when the choice counts background as nothing
    std::optional<int> rawBackgroundLabelIndex_;
    RoviroSoundMap<int> soundLabelIndices_;
    std::vector<std::pair<int, std::string>> admittedLabels_;
    std::set<std::string, std::less<>> admittedLabelNames_;
    std::optional<int> speechIndex_;
    std::optional<int> horseCallIndex_;           // "horse_call" in soundLabelIndices_
    RoviroFrameMatcher matcher_;
    std::optional<LoudSpan> lastLoudClip_;
    std::set<std::string> rawFrameLabels_;
    std::set<std::string> rawFrameBlockerLabels_;
    std::optional<float> rawFramePowerFloor_;
    std::vector<RawFrame> rawFrames_;
    std::optional<double> rawFrameTimeOrigin_;
    std::vector<float> pendingSamples_;
    bool harvestsAll_ = false;
    std::optional<HarvestWindowLog> harvestWindowLog_;
    bool liveMonitoringEnabled_ = false;
    bool judgesEveryWindow_ = false;
    RoviroLiveSampler liveSampler_;
    std::optional<RoviroLiveFrame> liveFrame_;
    std::vector<RoviroShadowLiveRow> shadowLiveRows_;
    std::optional<std::int64_t> lastShadowLiveFrame_;
    RoviroSoundMap<float> shadowLivePeaks_;
    RoviroSoundSet shadowLiveMatched_;
    std::optional<RoviroLiveFrame> shadowLiveFrame_;

    // Reused per frame so that the steady state allocates nothing.
    RoviroSoundMap<float> frameSoundProbabilities_;                  // keys: soundLabelIndices_
    std::map<std::string, float> dropoutProbabilities_;              // keys: admitted labels but speech
    std::vector<std::optional<RoviroSound>> admittedSounds_;         // admitted label → sound, when known
};

}  // namespace burlix
