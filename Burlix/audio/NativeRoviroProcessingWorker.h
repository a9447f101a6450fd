#pragma once
// NativeRoviroProcessingWorker: runs one native recogniser off the audio thread. The audio I/O
// thread hands each microphone buffer to `process`, which only fills the mailbox; the worker's
// serial queue drains it batch by batch: resamples to 16 kHz, recognises, stamps every result
// with a capture time derived from frame counts and delivers it through the stored callbacks
// (which therefore run on the queue). The worker also answers queries about what the model made
// of a moment (judged-through time, recent speech frames, the template-pop background veto) and
// drives the live compounds and shadow composites of the raw frames.
//
// Threads: `process` on the audio I/O thread; configuration operations on the owner's thread,
// each queued in call order; the queries from any thread, answered on the queue. Only the
// mailbox lock is taken by the worker itself (never across recognition or a callback); the
// playback guard's and recorder activity's locks are taken inside their own snapshots.
// `stop` waits for the queue and must not be called on it.
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "BurlixCore/telemetry/CPULedger.h"
#include "Burlix/audio/NativeRoviroAudioMailbox.h"
#include "Burlix/audio/RecorderActivity.h"
#include "Burlix/audio/PlaybackGuard.h"
#include "BurlixCore/recognizer/NativeRoviroRecognizer.h"
#include "BurlixCore/runtime/NativeRoviroResampler.h"
#include "BurlixCore/recognizer/CompoundDetector.h"
#include "BurlixCore/recognizer/PopEvidenceLog.h"
#include "Platform/Clock.h"
#include "Platform/Dispatch.h"
#include "Platform/Uuid.h"

namespace burlix {

struct NativeRoviroWorkerStatus {
    enum class Kind { unavailable, modelRecovered, loading, listening, audioGap, disabled };
    Kind kind = Kind::disabled;
    std::string text;  // unavailable: the load error; modelRecovered: the warning

    static NativeRoviroWorkerStatus of(Kind kind, std::string text = {}) { return {kind, std::move(text)}; }
    bool operator==(const NativeRoviroWorkerStatus&) const = default;
};

class NativeRoviroProcessingWorker {
public:
    // What the worker tells the speech-gate feed.
    class SpeechFeed {
    public:
        virtual ~SpeechFeed() = default;
        // The gate's state is unknown (model off, failed, reconfigured or an audio gap).
        virtual void markUnavailable() = 0;
        virtual void record(const RoviroSpeechGateTransition& transition, std::optional<double> onsetUptime,
                            double observedAt, const std::string& model) = 0;
        // The model has judged audio up to `at`.
        virtual void markObserved(double at, const std::string& model) = 0;
    };

    struct SpeechFrame {
        double at = 0;
        float probability = 0;
        float power = 0;
        std::optional<float> pop;
        std::optional<float> background;

        bool operator==(const SpeechFrame&) const = default;
    };

    // Capture times of recent horse-call detections by frame, so that a partner report later
    // carries its call's own time: at most 64, the smallest frame index forgotten first.
    class HorseCallTimes {
    public:
        static constexpr std::size_t capacity = 64;
        void note(std::int64_t frameIndex, double time);
        // The noted time of the frame, removed; nothing when it was never noted or was forgotten.
        std::optional<double> take(std::int64_t frameIndex);
        std::size_t size() const { return times_.size(); }

    private:
        std::map<std::int64_t, double> times_;
    };

    using Choice = RoviroModelChoice;
    using ModelLoader = std::function<std::expected<std::shared_ptr<RoviroModel>, std::string>()>;

    struct Callbacks {
        std::function<void(const RoviroLiveFrame&, double, Choice)> onLiveFrame;
        std::function<void(const CluckCandidate&, double, Choice)> onRejectedCluck;
        std::function<void(const std::string&, const HarvestInfo&, double, Choice)> onBackground;
        std::function<void(const QuietHit&, double, Choice)> onQuietHit;
        std::function<void(const RoviroSoundCandidate&, double, Choice)> onSoundCandidate;
        std::function<void(const RoviroBlockedNearMiss&, double, Choice)> onBlockedNearMiss;
        std::function<void(const RoviroSpeechDropout&, double, Choice)> onSpeechDropout;
        std::function<void(const RoviroSoundActivity&, double, Choice)> onSoundActivity;
        std::function<void(const RoviroBlockerSpan&, double, double, Choice)> onBlockerSpan;
        std::function<void(const PartnerLookback::Report&, double, Choice)> onPartnerReport;
        std::function<void(const RoviroDetection&, double, Choice)> onDetection;  // required
        std::function<void(const NativeRoviroWorkerStatus&, Choice)> onStatus;    // required
    };

    struct Configuration {
        double inputSampleRate = 48000;
        RoviroRecognizerSettings settings = RoviroRecognizerSettings::defaults();
        bool enabled = true;
        Choice modelChoice = Choice::standard;
        RoviroSoundMap<RoviroSoundSettings> soundSettings;
        bool cluckEnabled = true;
        bool cluckVisualizationEnabled = false;
        std::optional<RoviroSound> soundVisualization;
        bool liveMonitoringEnabled = false;
        Callbacks callbacks;
    };

    // Pairs this worker's output with another worker's; every callback gets the generation.
    struct ComparisonCallbacks {
        std::function<void(const RoviroDetection&, double, const Uuid&)> onDetection;
        std::function<void(const RoviroSoundActivity&, double, const Uuid&)> onActivity;
        std::function<void(double, const Uuid&)> onProgress;
        std::function<void(const Uuid&)> onUnavailable;
        std::function<void(const Uuid&)> onAudioGap;  // absent: onUnavailable
    };

    using LiveCompoundFrame = std::function<void(const std::vector<ShadowCompositeDetection>&,
                                                 const NativeRoviroRecognizer::RawFrame&, const Uuid&)>;
    using LiveCompoundUnavailable = std::function<void(const Uuid&)>;
    using ShadowCompositeCallback = std::function<void(const ShadowCompositeDetection&, const Uuid&)>;

    // `target`: where the queue runs (a thread of its own when null). `clock`: the uptime of
    // compound muting and query waits.
    explicit NativeRoviroProcessingWorker(CPULedger::Bucket cpuBucket, std::shared_ptr<Executor> target = nullptr,
                                          const Clock& clock = Clock::system());
    // Releases everything; does nothing else.
    ~NativeRoviroProcessingWorker();
    NativeRoviroProcessingWorker(const NativeRoviroProcessingWorker&) = delete;
    NativeRoviroProcessingWorker& operator=(const NativeRoviroProcessingWorker&) = delete;

    // Sizes and closes the mailbox at once, then on the queue stores everything, builds a new
    // resampler and switches recognition as `enabled` says.
    void configure(Configuration configuration);
    void setEnabled(bool enabled);
    void selectModel(Choice choice, bool enabled, RoviroSoundMap<RoviroSoundSettings> soundSettings, bool reload);
    void setModelLoader(ModelLoader loader);
    void setComparison(const Uuid& generation, ComparisonCallbacks callbacks);
    // Audio I/O thread: enqueues, and schedules one drain when the mailbox asks for it.
    void process(std::vector<float> samples, double capturedAt);
    // The same for a buffer the caller keeps; copied into recycled storage (see the mailbox).
    void processCopy(std::span<const float> samples, double capturedAt);
    // Closes the mailbox, then cleans up on the queue and waits for it.
    void stop();

    // --- setters (stored on the queue, passed to a running recogniser) ---
    void setCPUBucket(CPULedger::Bucket bucket);
    void update(RoviroRecognizerSettings settings);
    void update(RoviroSoundMap<RoviroSoundSettings> soundSettings);
    void setSoundKinds(RoviroSoundMap<bool> kinds);
    void setPowerScale(float scale);
    void setRoomRelativeDip(bool roomRelative);
    void setPartnerLookback(PartnerLookbackSettings settings);
    void setSpeechFramesPower(std::optional<float> power);
    void setCluckEnabled(bool enabled);
    void setCluckVisualizationEnabled(bool enabled);
    void setSoundVisualization(std::optional<RoviroSound> sound);
    void setLiveMonitoringEnabled(bool enabled);
    void setJudgesEveryWindow(bool judges);
    void setShadowLiveMonitoring(std::vector<RoviroShadowLiveRow> rows,
                                 std::function<void(const RoviroLiveFrame&, double)> onFrame);
    void setSpeechGate(std::optional<RoviroSpeechGateSettings> settings, std::shared_ptr<SpeechFeed> feed);

    // --- compounds ---
    void setLiveCompounds(std::vector<ShadowCompositeConfiguration> configurations, const Uuid& generation,
                          LiveCompoundFrame onFrame, LiveCompoundUnavailable onUnavailable);
    void setShadowComposites(std::vector<ShadowCompositeConfiguration> configurations, const Uuid& generation,
                             ShadowCompositeCallback onDetection);
    // Whether a live frame must be ignored because of playback or recording.
    static bool compoundFrameIsMuted(double at, std::optional<double> previousAt, double now,
                                     const PlaybackGuard::State& playback, const RecorderActivity::State& recorder);
    // The detection standing for a live compound detection in a comparison, or nothing.
    static std::optional<RoviroDetection> compoundComparisonDetection(
        const ShadowCompositeDetection& detection, const NativeRoviroRecognizer::RawFrame& frame,
        const std::map<double, NativeRoviroRecognizer::RawFrame>& history,
        const RoviroSoundMap<RoviroSoundSettings>& soundSettings);
    // How far a comparison's progress lags the judged time so compounds still being decided count.
    static double comparisonCompoundDelay(const std::vector<ShadowCompositeConfiguration>& configurations);

    // --- queries (any thread; `done` runs on the queue, exactly once) ---
    void whenJudged(double through, double timeout, std::function<void(bool)> done);
    void speechFrames(double from, double to, double timeout,
                      std::function<void(std::optional<std::vector<SpeechFrame>>)> done);
    void korvathVeto(double at, float threshold, std::function<void(std::optional<std::string>)> done);
    struct BackgroundDecision {
        std::optional<float> background;
        bool vetoed = false;
        bool operator==(const BackgroundDecision&) const = default;
    };
    static BackgroundDecision korvathBackground(const std::optional<std::vector<SpeechFrame>>& frames, float threshold);

    // The time stamp of frame `frame` of a chunk: capturedAt − max(0, frameIndex − frame) × 0.015.
    static double stamp(double capturedAt, std::int64_t frameIndex, std::int64_t frame);

    // The worker's pop evidence (readers take copies under the log's lock).
    const std::shared_ptr<PopEvidenceLog>& popEvidence() const { return popEvidence_; }
    NativeRoviroAudioMailbox& mailbox() { return mailbox_; }
    SerialQueue& queue() { return *queue_; }

private:
    struct Comparison {
        Uuid generation;
        ComparisonCallbacks callbacks;
    };
    struct SpeechQuery {
        Uuid id;
        double start;
        double end;
        std::function<void(std::optional<std::vector<SpeechFrame>>)> done;
    };
    struct JudgedQuery {
        Uuid id;
        double through;
        std::function<void(bool)> done;
    };

    // All below run on the queue.
    void setRecognitionEnabled(bool enabled);
    void drain();
    void processChunk(const NativeRoviroAudioMailbox::Chunk& chunk);
    void audioGap();
    // Says on standard error how much audio the mailbox dropped, once per run of drops and at
    // most once a second, so that a pop lost to a busy machine can be told from one not heard.
    void reportDroppedAudio(const NativeRoviroAudioMailbox::Batch& batch);
    void markFeedUnavailable();
    void configureCompoundFrames();
    void resetCompoundDetectors();
    void resetLiveCompoundDetectors();
    void shadowCompositeStage(const NativeRoviroAudioMailbox::Chunk& chunk);
    void liveCompoundStage(const NativeRoviroAudioMailbox::Chunk& chunk,
                           const std::shared_ptr<const Comparison>& comparison);
    void answerJudgedQueries();
    void answerSpeechQueries();
    void resetSpeechHistory();
    void registerSpeechQuery(double from, double to, double timeout,
                             std::function<void(std::optional<std::vector<SpeechFrame>>)> done);
    std::int64_t lookAheadFrames() const;
    void applyCluckVisualization();

    const Clock& clock_;
    std::unique_ptr<SerialQueue> queue_;
    CPULedger::Bucket cpuBucket_;
    NativeRoviroAudioMailbox mailbox_;
    double inputSampleRate_ = 0;
    std::int64_t unreportedDroppedSamples_ = 0;
    double unreportedDropsSince_ = 0;
    double unreportedDropsFrom_ = 0;     // capture times of the unreported drops (uptime)
    double unreportedDropsThrough_ = 0;
    double droppedAudioReportedAt_ = -std::numeric_limits<double>::infinity();
    std::shared_ptr<PopEvidenceLog> popEvidence_;
    std::vector<SpeechFrame> speechHistory_;
    std::vector<SpeechQuery> speechQueries_;
    double judgedThrough_;
    std::vector<JudgedQuery> judgedQueries_;
    float powerScale_ = 1.0f;
    bool roomRelativeDip_ = false;
    PartnerLookbackSettings partnerLookback_;
    std::optional<float> speechFramesPower_;
    std::shared_ptr<RoviroModel> model_;
    Choice modelChoice_ = Choice::standard;
    std::unique_ptr<NativeRoviroRecognizer> recognizer_;
    std::unique_ptr<NativeRoviroResampler> resampler_;
    RoviroRecognizerSettings settings_ = RoviroRecognizerSettings::defaults();
    RoviroSoundMap<RoviroSoundSettings> soundSettings_;
    RoviroSoundMap<bool> soundKinds_;
    bool cluckEnabled_ = true;
    bool cluckVisualizationEnabled_ = false;
    std::optional<RoviroSound> soundVisualization_;
    bool liveMonitoringEnabled_ = false;
    bool judgesEveryWindow_ = false;
    std::vector<RoviroShadowLiveRow> shadowLiveRows_;
    std::function<void(const RoviroLiveFrame&, double)> onShadowLiveFrame_;
    std::vector<ShadowCompositeConfiguration> shadowCompositeConfigurations_;
    std::vector<CompoundDetector> shadowCompositeDetectors_;
    std::optional<Uuid> shadowCompositeGeneration_;
    ShadowCompositeCallback onShadowComposite_;
    std::vector<ShadowCompositeConfiguration> liveCompoundConfigurations_;
    std::vector<CompoundDetector> liveCompoundDetectors_;
    std::optional<Uuid> liveCompoundGeneration_;
    std::optional<double> lastLiveCompoundFrameAt_;
    std::map<double, NativeRoviroRecognizer::RawFrame> liveCompoundFrameHistory_;
    LiveCompoundFrame onLiveCompoundFrame_;
    LiveCompoundUnavailable onLiveCompoundUnavailable_;
    std::optional<std::pair<RoviroSpeechGateSettings, std::shared_ptr<SpeechFeed>>> speechGate_;
    Callbacks callbacks_;
    HorseCallTimes horseCallTimes_;
    // Shared so that each chunk takes the comparison as it was when the chunk began without copying
    // its callbacks.
    std::shared_ptr<const Comparison> comparison_;
    ModelLoader modelLoader_;
};

}  // namespace burlix
