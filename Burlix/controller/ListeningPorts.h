#pragma once
// What listening drives besides the controller's own state: the audio receivers (the template
// processing worker, the live and shadow native workers, the silent shadows), the sound-server
// hardware, the event bridge and its socket, and the stores the shutdown jobs flush. The real
// objects are assembled by the session; tests hand in fakes or real objects on manual executors.
//
// Threads: `process` of every receiver runs on the audio I/O thread and only enqueues; everything
// else is called on the main actor (the receivers hop to their own queues themselves).
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "Burlix/audio/KorvathHissDetector.h"
#include "Burlix/audio/LidMicWarning.h"
#include "Burlix/audio/KorvathPopDetector.h"
#include "Burlix/audio/NativeRoviroProcessingWorker.h"
#include "BurlixCore/clips/InputDevice.h"
#include "BurlixCore/recognizer/PopDetectorSettings.h"
#include "BurlixCore/recognizer/PopEventSource.h"
#include "Platform/Audio.h"
#include "Platform/Dispatch.h"
#include "Platform/Uuid.h"

namespace burlix {

struct SavedPop;
class ClipRequests;
class DetectionNumbers;
class DetectionJournalPort;
class PersistenceJournal;
class MicSiblingRecorder;
class IntakeTickets;
class RecognizerTimingTracker;
class PopEventBridge;
class PopSourcePolicy;
class PopComparisons;
class PopEventSocketServer;
struct PopSuppression;
class SilentShadowSet;

// Takes microphone buffers on the audio I/O thread. Must only enqueue: no lock held for long,
// no wait, no log.
class AudioBufferReceiver {
public:
    virtual ~AudioBufferReceiver() = default;
    virtual void process(std::span<const float> samples, double capturedAt) = 0;
};

// The template processing worker as listening drives it: the 44.1 kHz clip pipeline with the
// template pop and hiss recognisers, on one serial queue of its own.
class TemplateAudioWorker : public AudioBufferReceiver {
public:
    struct Callbacks {
        // A template pop and its trigger uptime, on the worker's queue.
        std::function<void(const PopDetection&, std::optional<double> triggerUptime)> onDetection;
        std::function<void(const HissDetectorFrame&)> onHissFrame;  // on the worker's queue
        std::function<void(const SavedPop&)> onSaved;              // once a clip is saved
    };

    struct Configuration {
        double inputSampleRate = 48'000;
        PopDetectorSettings settings;
        bool nativeDetectionEnabled = false;
        HissDetectorSettings hissSettings;
        bool hissDetectionEnabled = false;
        InputDevice inputDevice;
        Callbacks callbacks;
    };

    // Replaces the pipeline; returns once the configuration is in place on the queue.
    virtual void configure(Configuration configuration) = 0;
    // Stops the pipeline on the queue and returns once it stopped; with `waitForWrites`, also once
    // its clips are written.
    virtual void stop(bool waitForWrites) = 0;
    // Finishes the pipeline's captures without waiting for their writes and parks it; `done` runs
    // on the main actor.
    virtual void prepareForShutdown(std::function<void()> done) = 0;
    // Waits for the parked pipelines' writes; `done` runs on the main actor.
    virtual void drainShutdownWrites(std::function<void()> done) = 0;
    // The template pop captured at `triggerUptime` was also heard by Roviro.
    virtual void pairCaptureWithRoviro(double triggerUptime) = 0;
    // A pop announced over the event socket, as its clip is asked for.
    struct BridgedPop {
        PopEventSource source = PopEventSource::talon;
        double triggerUptime = 0;
        std::chrono::system_clock::time_point detectedAt;
        std::string modelName;
        std::optional<Uuid> detectionID;  // the clip is filed under the capture's own when none
        // Set by `recordBridgedPop`: the spool record the capture continues.
        std::optional<Uuid> spoolID;
    };
    // Writes the first spool record of the clip `pop` will ask for (the audio heard so far) now,
    // on the caller's thread, waiting for no queue, and marks `pop` so that its capture continues
    // that record: true when it did (a record the disk refused marks `pop` too, so that its
    // capture goes on under the identifier the spool counts). Only for a pop `captureBridgedPop`
    // will be given.
    virtual bool recordBridgedPop(BridgedPop& pop) = 0;
    // Asks for a clip of `pop`; `done` (any thread) gets the saved clip, or null when none was.
    virtual void captureBridgedPop(BridgedPop pop, std::function<void(const SavedPop* clip)> done) = 0;
};

// A native recogniser worker as listening drives it (the live one and the shadow one).
class NativeAudioWorker : public AudioBufferReceiver {
public:
    virtual void configure(NativeRoviroProcessingWorker::Configuration configuration) = 0;
    // Refuses further audio at once and forgets what is queued (any thread).
    virtual void closeMailbox() = 0;
    // Closes the mailbox, cleans up on the worker's queue and waits for it.
    virtual void stop() = 0;
    virtual void setPartnerLookback(const PartnerLookbackSettings& settings) = 0;
    // Where the model comes from (none: the built-in or trained model of the configured choice).
    virtual void setModelLoader(NativeRoviroProcessingWorker::ModelLoader loader) = 0;
    // Shadow comparison: where the worker's CPU time is charged, the generation its reports are
    // compared under, which of its sounds last, and the composites it detects.
    virtual void setCPUBucket(CPULedger::Bucket bucket) = 0;
    virtual void setComparison(const Uuid& generation, NativeRoviroProcessingWorker::ComparisonCallbacks callbacks) = 0;
    virtual void setSoundKinds(RoviroSoundMap<bool> kinds) = 0;
    virtual void setShadowComposites(std::vector<ShadowCompositeConfiguration> configurations, const Uuid& generation,
                                     NativeRoviroProcessingWorker::ShadowCompositeCallback onDetection) = 0;
    // Reconfiguring a running shadow: whether it recognises, which model it runs (dropping the
    // audio still queued and, with `reload`, loading the model again), its recogniser and
    // per-sound settings, and the cluck. Each returns at once; the worker applies it on its
    // queue. A receiver that never runs a shadow ignores them.
    virtual void setEnabled(bool) {}
    virtual void selectModel(RoviroModelChoice, bool /*enabled*/, RoviroSoundMap<RoviroSoundSettings>, bool /*reload*/) {}
    virtual void updateSettings(const RoviroRecognizerSettings&) {}
    virtual void updateSoundSettings(RoviroSoundMap<RoviroSoundSettings>) {}
    virtual void setCluckEnabled(bool) {}
    // The live monitor's shadow rows and the handler of their frames, called on the worker's
    // queue with each frame and its capture time; no rows and no handler stop the frames.
    virtual void setShadowLiveMonitoring(std::vector<RoviroShadowLiveRow>,
                                         std::function<void(const RoviroLiveFrame&, double)>) {}
};

// The silent shadow models, each on a worker of its own.
class SilentShadowAudio : public AudioBufferReceiver {
public:
    // Closes every silent shadow's mailbox and marks it neither enabled nor configured.
    virtual void closeMailboxes() = 0;
    // Stops every silent shadow's worker, waiting for each.
    virtual void stopAll() = 0;
    // Hands the input's power scale or the room-relative dip switch to every silent shadow's
    // worker, each on the worker's own queue; returns at once.
    virtual void setPowerScale(float scale) = 0;
    virtual void setRoomRelativeDip(bool roomRelative) = 0;
    // The set behind this face, which the controller configures on the main actor; none for a
    // face that only takes audio.
    virtual SilentShadowSet* shadowSet() { return nullptr; }
};

// The microphone warning badge (a small panel in the program). Main actor.
class LidMicBadge {
public:
    virtual ~LidMicBadge() = default;
    // Shows, replaces or (with none) removes the badge.
    virtual void show(const std::optional<LidMicWarning::Warning>& warning) = 0;
    // What a click on a badge that suggests another input runs.
    virtual void setFixAction(std::function<void()> action) = 0;
};

// The stores that the shutdown jobs flush. Every call starts the flush and returns; `done` runs
// on the main actor once the store has written what it holds (with its result where it has one).
class ShutdownStores {
public:
    virtual ~ShutdownStores() = default;
    // Spooled captures still outstanding (a failure to read the spool counts as outstanding).
    virtual void checkpointCaptureSpool(std::function<void(std::int64_t outstanding)> done) = 0;
    // Stops the sibling recorder and waits until it stopped (no time limit).
    virtual void stopMicSiblings(std::function<void()> done) = 0;
    virtual void flushMicSiblingWrites(std::function<void()> done) = 0;
    virtual void flushDetectionHistory(std::function<void()> done) = 0;
    virtual void drainShadowMetadata(std::function<void()> done) = 0;
    virtual void flushVerdicts(std::function<void()> done) = 0;
    virtual void flushScoreboards(std::function<void(bool saved)> done) = 0;
    virtual void saveShadowDayLog(std::function<void()> done) = 0;
    virtual void checkpointJournal(std::function<void()> done) = 0;
    virtual void drainPartnerHistory(std::function<void()> done) = 0;
    virtual void stopClipMetadataWatcher(std::function<void()> done) = 0;
    virtual void drainClipTagHistory(std::function<void()> done) = 0;
    virtual void flushClipMetadata(std::function<void(bool persisted)> done) = 0;
};

// The shared services a capture's recogniser intake is built from: the template worker's request
// side, the capture tickets, the detection barrier, the timing tracker, the event bridge and the
// source policy (owned elsewhere; these handles do not keep them alive), the live native worker's
// background veto and the output echo guard. Made once by the session; outlives the controller.
struct CaptureIntake {
    std::shared_ptr<ClipRequests> clipRequests;
    std::shared_ptr<IntakeTickets> tickets;
    std::shared_ptr<DetectionNumbers> barrier;
    std::shared_ptr<RecognizerTimingTracker> timingTracker;
    std::shared_ptr<PopEventBridge> eventBridge;
    std::shared_ptr<PopSourcePolicy> popSourcePolicy;
    std::function<void(double at, float threshold, std::function<void(std::optional<std::string>)> done)> veto;
    std::function<bool(const std::string& label, double at)> echo;
    // Where a template pop's trigger-log record goes (none: nowhere).
    DetectionJournalPort* journal = nullptr;
    // Where the speech dropout marks, log lines and resolutions are journalled (the shared
    // journal; tests their own). None: the marks are made but kept nowhere.
    PersistenceJournal* dropoutJournal = nullptr;
    // Where each captured template pop is compared with the noise model (none: not compared).
    std::shared_ptr<PopComparisons> comparisons;
    // Transcribes every saved clip, and names the sounds of every saved warehouse clip (the
    // shared clip transcriber; none: nothing is transcribed or named).
    std::function<void(const SavedPop&)> transcribe;
    std::function<void(const SavedPop&, bool speechSample)> nameSounds;
};

// Everything listening is handed. Every pointer must outlive the controller; `silentShadows`
// and `eventSocket` may be null (nothing to feed, no socket).
struct ListeningServices {
    audio::AudioHardware* hardware = nullptr;
    TemplateAudioWorker* templateWorker = nullptr;
    NativeAudioWorker* liveWorker = nullptr;
    NativeAudioWorker* shadowWorker = nullptr;
    SilentShadowAudio* silentShadows = nullptr;
    PopEventBridge* eventBridge = nullptr;
    PopSourcePolicy* popSourcePolicy = nullptr;
    PopEventSocketServer* eventSocket = nullptr;
    ShutdownStores* stores = nullptr;
    // Where the device monitors report (their own queues when null).
    std::shared_ptr<Executor> monitorQueue;
    // Where blocking stops run during a deferred shutdown (utility threads when null).
    std::shared_ptr<Executor> blockingQueue;
    // Readies the output echo guard for the live model (the shared guard's `configure`);
    // `forceReload` loads the guard's model anew even when the choice is unchanged.
    std::function<void(RoviroModelChoice, bool forceReload)> configureEcho;
    // Whether a clip is being played back at an uptime (the playback guard, under its lock).
    std::function<bool(double uptime)> isPlayingBack;
    // Whether the separate Roviro recorder records at an uptime (under its lock).
    std::function<bool(double uptime)> isRecording;
    // Whether the output echo guard takes a "pop" at an uptime for the computer's own sound.
    std::function<bool(double uptime)> echoIgnoresPop;
    // What the recogniser intake is made from (null: captures reach nobody).
    const CaptureIntake* intake = nullptr;
    // The context guard's hold on a pop (typing, speech, meeting, invalid time), under the
    // guard's lock; null: no context guard.
    std::function<std::optional<PopSuppression>(PopEventSource source, double detectedAt)> contextSuppression;
    // The sibling microphones' recorder (null: no sibling microphones).
    std::shared_ptr<MicSiblingRecorder> micSiblings;
    // Lid-microphone check: the warning badge (null: nothing shown) and the lid state (empty:
    // the machine's own lid).
    LidMicBadge* lidMicBadge = nullptr;
    std::function<bool()> isLidClosed;
    // Review at start: the pending verdicts' pass, then the catch-up stack's restore (which
    // happens once however often the controller starts). Empty: nothing to bring back.
    std::function<void()> restoreReview;
};

class BurlixController;

// What the recogniser callbacks of one capture share, made once when the capture starts: the
// controller (weakly), the capture generation current then, the live model's specific name and
// the receivers the callbacks ask for clips.
struct CaptureWiring {
    std::weak_ptr<BurlixController> controller;
    std::int64_t generation = 0;
    std::optional<std::string> liveModelName;
    TemplateAudioWorker* templateWorker = nullptr;
    NativeAudioWorker* liveWorker = nullptr;
    PopEventBridge* eventBridge = nullptr;
    PopSourcePolicy* popSourcePolicy = nullptr;
    const CaptureIntake* intake = nullptr;
};

// A device's own name when it has one that may be shown, otherwise "Microphone".
std::string inputDisplayName(const std::optional<std::string>& name);

// The recogniser intake of one capture: the template worker's reports, and every report of the
// live native worker but its status (which listening handles itself).
TemplateAudioWorker::Callbacks templateIntakeCallbacks(const CaptureWiring& wiring);
NativeRoviroProcessingWorker::Callbacks nativeIntakeCallbacks(const CaptureWiring& wiring);

}  // namespace burlix
