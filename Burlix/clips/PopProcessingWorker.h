#pragma once
// PopProcessingWorker: the one way into the clip pipeline. Every microphone buffer, every
// capture request and every change of the template recognisers' settings reaches the current
// `PopAudioPipeline` through this worker's serial queue (the bundle identifier followed by
// ".audio-processing"), and pipeline state is touched nowhere else. The session makes one worker
// per controller; the controller configures a fresh pipeline each time listening starts and
// stops it when listening stops.
//
// Capture requests become exactly one of: dropped (their completion called with nothing),
// pending (collecting post-trigger audio), waiting (complete, saved once `savesAfterUptime`
// passes), held for a sequence, scheduled for saving, or prepared (a missed call). Refusals are
// never errors: only the completion learns of them.
//
// Threads: every member may be called from any thread. Asynchronous calls copy their arguments,
// take their call-time readings of the clock and return; their work and every callback run on
// the worker queue, holding the worker alive. `configure` and `stop` block their caller until
// the queue has run them: called from the queue itself they abort (the queue would wait for
// itself). Fields marked "queue" are touched only there. Not copyable; always held by a
// `std::shared_ptr` (`make`).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Burlix/audio/KorvathHissDetector.h"
#include "Burlix/audio/KorvathPopDetector.h"
#include "Burlix/clips/MicSiblingCheckpoint.h"
#include "Burlix/clips/PopAudioPipeline.h"
#include "Burlix/clips/RollingAudio.h"
#include "Burlix/clips/TemplateProcessing.h"
#include "BurlixCore/clips/InputDevice.h"
#include "BurlixCore/clips/SavedPopMetadata.h"
#include "BurlixCore/clips/SequenceClipSounds.h"
#include "BurlixCore/recognizer/BlockedCaptureInfo.h"
#include "BurlixCore/recognizer/HarvestInfo.h"
#include "BurlixCore/recognizer/PopDetectorSettings.h"
#include "BurlixCore/recognizer/PopEventSource.h"
#include "BurlixCore/recognizer/SpeechDropoutDetector.h"
#include "Platform/Clock.h"
#include "Platform/Dispatch.h"
#include "Platform/Uuid.h"

namespace burlix {

class RecorderActivity;

// The sibling microphones' audio for a window of the primary microphone: one checkpoint per
// sibling, its audio written as "<captureID>-sibling-<id>.pcm" into `spoolFolder`. Called on
// the worker queue; a failure gives no checkpoints.
class MicSiblingSnapshots {
public:
    virtual ~MicSiblingSnapshots() = default;
    virtual std::vector<MicSiblingCheckpoint> snapshot(const Uuid& captureID, const std::filesystem::path& spoolFolder,
                                                       std::span<const float> samples, double sampleRate,
                                                       double endUptime,
                                                       const std::optional<std::string>& primaryUID) = 0;
};

class PopProcessingWorker final : public TemplateProcessing,
                                  public std::enable_shared_from_this<PopProcessingWorker> {
public:
    using Capture = PopAudioPipeline::PendingCapture;
    using Date = Clock::Date;

    // Pre-trigger audio of every capture: 0.35 s × 44100, truncated.
    static constexpr std::int64_t preTriggerSamples = 15'434;
    static constexpr double largestLookbackSeconds = 8;
    static constexpr double largestPostSeconds = 8;
    static constexpr double defaultPostSeconds = 0.45;
    static constexpr double heldPostSeconds = 4;       // held without a duration; cap with one
    static constexpr double heldReleaseSeconds = 0.3;  // kept after a held sound's duration
    static constexpr double clipSpanBeforeSeconds = 0.35;
    static constexpr double spanMemorySeconds = 30;
    static constexpr double roviroWaitSeconds = 1.2;
    static constexpr double harvestDelaySeconds = 3;
    static constexpr double preparedLifetimeSeconds = 60;
    // The audio `recordAtOnce` can take: the pre-trigger audio and the detection's delay.
    static constexpr double heardSeconds = 2;

    // What the worker is built with. Everything has the running program's value by default;
    // tests hand in executors, a fake clock and their own echo answer.
    struct Environment {
        std::shared_ptr<Executor> queueTarget;   // the worker queue's executor; a thread of its own when null
        std::shared_ptr<Executor> saveExecutor;  // each pipeline's capture-saving queue; its own thread when null
        // The save of one complete capture on the capture-saving queue; the pipeline's own when empty.
        std::function<void(Capture)> save;
        const Clock* clock = nullptr;            // Clock::system() when null
        // Whether a detection of `label` at uptime `at` is an echo of the computer's own output.
        std::function<bool(const std::string& label, double at)> isEcho;  // the shared echo guard when empty
        RecorderActivity* recorder = nullptr;    // RecorderActivity::shared() when null
    };

    // The pipeline of one listening run.
    struct Configuration {
        double inputSampleRate = PopAudioPipeline::outputSampleRate;
        PopDetectorSettings settings = PopDetectorSettings::defaults();
        bool nativeDetectionEnabled = true;
        HissDetectorSettings hissSettings = HissDetectorSettings::defaults();
        bool hissDetectionEnabled = true;
        // Each template pop, with the capture time of the buffer it was found in.
        std::function<void(const PopDetection&, std::optional<double> capturedAt)> onDetection;
        std::function<void(const HissDetectorFrame&)> onHissFrame;
        std::function<void(const SavedPop&)> onSaved;
        std::optional<InputDevice> inputDevice;
        std::optional<std::filesystem::path> recordingsRoot;  // "Documents/Roviro Clips" of the home when absent
        std::shared_ptr<MicSiblingSnapshots> micSiblings;
        // What the pipeline's saves write sibling clips with (none: clips without siblings).
        std::shared_ptr<PopAudioPipeline::SiblingRecorder> siblingRecorder;
    };

    // One capture request; the fields are the request's arguments (see the class comment and
    // `capture`).
    struct CaptureRequest {
        PopEventSource source = PopEventSource::native;
        std::optional<std::string> detectorName{};
        std::optional<float> distance{};
        std::optional<float> powerDBFS{};
        std::optional<PopRecognitionDiagnostics> recognition{};
        std::optional<std::string> sound{};  // "pop" for the echo check when absent
        std::optional<std::string> model{};
        std::optional<std::string> modelName{};
        std::optional<Uuid> detectionID{};  // the capture's spool ID when absent
        std::optional<float> confidence{};
        bool held = false;
        std::optional<double> triggerUptime{};
        std::optional<double> postSeconds{};  // 0 ... 8 s; the default follows `held`
        std::optional<Uuid> holdID{};
        std::optional<double> heldDuration{};
        std::optional<BlockedCaptureInfo> blocked{};
        std::optional<SpeechDropoutInfo> dropout{};
        std::optional<HarvestInfo> harvest{};
        bool awaitsRoviro = false;  // wait up to 1.2 s after the trigger for the native result
        std::optional<PairedRoviroInfo> pairedRoviro{};
        bool holdsForSequence = false;
        std::optional<ShadowSoundCapture> shadowSound{};
        // Called with nothing when the request is dropped; else kept and called with the clip.
        std::function<void(const SavedPop*)> onCompletion{};
        // Set by `recordAtOnce`: the spool record its capture continues (removed when the request
        // is dropped).
        std::optional<Uuid> spoolID{};
        // The trigger's date; fixed by `recordAtOnce` or `capture` from the trigger when absent.
        std::optional<Date> detectedAt{};
    };

    static std::shared_ptr<PopProcessingWorker> make();
    static std::shared_ptr<PopProcessingWorker> make(Environment environment);
    ~PopProcessingWorker() override;
    PopProcessingWorker(const PopProcessingWorker&) = delete;
    PopProcessingWorker& operator=(const PopProcessingWorker&) = delete;

    // --- the pipeline's life ---

    // Sync. Builds a new pipeline and makes it current (an earlier one is released unfinished:
    // callers stop first); forgets the last processed time.
    void configure(Configuration configuration);
    // Sync. Finishes the pipeline; without waiting it is parked until its saves are drained;
    // with waiting, also drains every parked pipeline.
    void stop(bool waitForWrites);
    // Async-awaited: finishes the pipeline without waiting and parks it; `done` runs on the
    // queue afterwards.
    void prepareForShutdown(std::function<void()> done = {});
    // Async-awaited: waits for the save queue of every parked pipeline, then forgets them.
    void drainShutdownWrites(std::function<void()> done = {});

    // --- audio and settings (async) ---

    // One buffer (first channel, input rate) and the uptime of its end. Copies and returns; the
    // work is charged to the CPU ledger's "legacyRecognizer" bucket.
    void process(std::span<const float> samples, double capturedAt);
    void update(const PopDetectorSettings& settings) override;
    void updateHiss(const HissDetectorSettings& settings) override;
    void setNativeDetectionEnabled(bool enabled) override;
    void setHissDetectionEnabled(bool enabled) override;

    // --- capture requests (async) ---

    // Fixes the trigger's wall-clock date and writes the capture's first spool record
    // (`recordAtOnce`, unless the request has one or the recorder is active) at once; decides on
    // the queue, which removes the record of a request it drops.
    void capture(CaptureRequest request);
    // Any thread, waiting for no queue: writes the first spool record of the capture `request`
    // will make, with the audio heard up to now (the newest `heardSeconds`, which must reach back
    // to the trigger; a request without a trigger looks back at nothing), by plain writes that
    // survive the process being killed, and marks `request` so that its capture continues that
    // record (the worker's own writes replace it and sync). False, and `request` unchanged, when
    // there is no such audio, the request is a harvest sample or carries a name the queue would
    // refuse. False when the write failed, with `request` marked all the same: the spool counts
    // the capture as waiting under that identifier until its work is done or abandoned.
    bool recordAtOnce(CaptureRequest& request);
    // Cuts the `seconds` before the press into a prepared capture; `done` gets its token, or
    // nothing when none could be cut.
    void prepareMissedCall(double seconds, Date pressed, std::function<void(std::optional<Uuid>)> done) override;
    void commitMissedCall(const Uuid& token, PopAudioPipeline::CommitDone done, PopAudioPipeline::CommitHeld held) override;
    // `done` answers whether there was such a prepared capture.
    void discardMissedCall(const Uuid& token, std::function<void(bool)> done) override;
    void pairCapture(PopEventSource source, double triggerUptime, PairedRoviroInfo roviro);
    // A counted sequence to file as one clip once its calls are captured.
    void fileSequence(SequenceFiling filing);
    // The sequence of these calls did not complete: each call is saved by itself.
    void releaseSequenceCaptures(std::string sound, std::vector<double> triggerUptimes);
    // Ends the held captures of `sound` that have no hold ID.
    void endHeld(std::string sound);
    // Ends the held captures of hold `id`, released at uptime `releasedAt`; the pipeline learns
    // how much audio after the release it has already processed.
    void endHeld(const Uuid& id, double releasedAt);
    // The rolling-buffer audio between two uptimes, or nothing.
    void history(double from, double to, std::function<void(std::optional<std::vector<float>>)> done);

    // --- for tests and diagnostics (queue) ---
    PopAudioPipeline* pipeline() { return pipeline_.get(); }
    std::optional<double> lastProcessedAudioTime() const { return lastProcessedAudioTime_; }
    std::size_t drainingPipelineCount() const { return drainingPipelines_.size(); }
    SerialQueue& queue() { return *queue_; }

private:
    explicit PopProcessingWorker(Environment environment);

    // The queue-side halves.
    void decideCapture(CaptureRequest request, Date detectedAt);
    void prepareMissed(double seconds, Date pressed, double uptimeAtCall, const Uuid& token,
                       const std::function<void(std::optional<Uuid>)>& done);
    void drainParked();
    bool isEcho(const std::string& label, double at) const;
    bool recorderActive() const;

    // The newest audio of the current pipeline, for `recordAtOnce` on other threads; a copy
    // kept apart from the pipeline so that a reader never waits for the pipeline's work.
    struct HeardAudio {
        std::mutex lock;
        RollingAudio samples{static_cast<std::size_t>(heardSeconds * PopAudioPipeline::outputSampleRate)};  // lock
        std::optional<double> endUptime;                    // lock; none: nothing heard by this pipeline
        std::int64_t totalSamples = 0;                      // lock; the pipeline's running count
        PopDetectorSettings settings = PopDetectorSettings::defaults();  // lock
        std::optional<std::filesystem::path> clipsRoot;     // lock; none while no pipeline runs
        double inputSampleRate = PopAudioPipeline::outputSampleRate;  // lock
        std::optional<InputDevice> inputDevice;             // lock
    };
    // After the pipeline processed a buffer that added samples past `totalBefore`. Queue.
    void noteHeard(const PopAudioPipeline& pipeline, std::int64_t totalBefore);
    // The pipeline's fixed facts, or none without a pipeline; the heard audio starts afresh. Queue.
    void resetHeard(const PopAudioPipeline* pipeline);

    Environment environment_;
    const Clock& clock_;
    const std::unique_ptr<HeardAudio> heard_ = std::make_unique<HeardAudio>();
    std::vector<float> heardScratch_;  // queue
    std::shared_ptr<PopAudioPipeline> pipeline_;                     // queue
    std::vector<std::shared_ptr<PopAudioPipeline>> drainingPipelines_;  // queue
    std::shared_ptr<MicSiblingSnapshots> micSiblings_;               // queue; of the current pipeline
    std::optional<double> lastProcessedAudioTime_;                  // queue
    std::unique_ptr<SerialQueue> queue_;  // last: destroyed first, so no queued work outlives the fields
};

}  // namespace burlix
