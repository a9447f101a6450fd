#pragma once
// The recogniser intake: how every report of the template and native recognisers reaches the
// controller. Each report enters through a callback that listening start-up makes from the
// values capture start holds (generation, throttles, marks, workers, the weak controller) and
// hands to a worker. A callback runs in two halves: the worker half on the reporting worker's
// queue (for a pop it decides the click there, never waiting for the main actor), then a
// main-actor task that first checks that the controller still exists and that the report is
// still fresh (same capture generation; for native reports the same model, not older than the
// last model change) before it touches controller state.
//
// The services the halves call and that other parts of the program own are reached through the
// small interfaces below; the real objects are adapted to them where listening is wired.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Burlix/audio/KorvathPopDetector.h"
#include "Burlix/audio/PopEventResult.h"
#include "Burlix/audio/RecognizerTimingTracker.h"
#include "Burlix/clips/CaptureThrottles.h"
#include "Burlix/clips/DropoutMarks.h"
#include "Burlix/controller/DetectionPorts.h"
#include "Burlix/popgate/PopEventBridge.h"
#include "Burlix/clips/PopProcessingWorker.h"
#include "Burlix/controller/PopVisualizationSettings.h"
#include "Burlix/controller/RoviroMiss.h"
#include "BurlixCore/clips/PopAnalysisHistory.h"
#include "BurlixCore/clips/SavedPopMetadata.h"
#include "BurlixCore/clips/SequenceClipSounds.h"
#include "BurlixCore/recognizer/BlockedCaptureInfo.h"
#include "BurlixCore/recognizer/CluckCandidate.h"
#include "BurlixCore/recognizer/PartnerLookback.h"
#include "BurlixCore/recognizer/QuietHit.h"
#include "BurlixCore/recognizer/RoviroBlockedNearMiss.h"
#include "BurlixCore/recognizer/RoviroBlockerSpan.h"
#include "BurlixCore/recognizer/RoviroLiveSampler.h"
#include "BurlixCore/recognizer/RoviroSoundActivity.h"
#include "BurlixCore/recognizer/HarvestInfo.h"
#include "BurlixCore/recognizer/RoviroDetection.h"
#include "BurlixCore/recognizer/SpeechDropoutDetector.h"
#include "BurlixCore/sound/RoviroModelChoice.h"
#include "BurlixCore/sound/RoviroRecognizerSettings.h"
#include "BurlixCore/sound/RoviroSound.h"
#include "Platform/Clock.h"
#include "Platform/Uuid.h"

namespace burlix {

class BurlixController;
class ShadowCompletionQueue;
class DetectionBarrier;
class RecorderActivity;
class RejectionCaptureThrottle;
class Executor;
class PersistenceJournal;

// One capture request to the template processing worker, and its completion: called once, with
// the saved clip or with nullptr when the request was dropped; a clip whose save fails calls
// nothing.
using ClipRequest = PopProcessingWorker::CaptureRequest;

// The template processing worker's request side. Every call queues work and returns; any thread.
class ClipRequests {
public:
    virtual ~ClipRequests() = default;
    virtual void capture(ClipRequest request) = 0;
    // Writes the first spool record of `request`'s capture (the audio heard so far) now, on the
    // caller's thread, without waiting for any queue, and marks `request` so that `capture`
    // continues that record: true when it did. Only for a request `capture` will be given.
    virtual bool recordAtOnce(ClipRequest& request) = 0;
    // Attaches the native recogniser's result to a capture of `source` at `triggerUptime`.
    virtual void pairCapture(PopEventSource source, double triggerUptime, PairedRoviroInfo roviro) = 0;
    // Ends the held capture `id` (a shadow hold) as of `releasedAt` (uptime seconds).
    virtual void endHeld(const Uuid& id, double releasedAt) = 0;
};

// A detection's capture ticket as the intake holds it: detection handling's ticket that also
// learns of its clip. Any thread; the ticket locks itself.
class IntakeTicket : public DetectionTicket {
public:
    // Stores the saved clip (nullptr: none) and marks the ticket complete; called once.
    virtual void complete(const SavedPop* clip) = 0;
};

// Opens tickets. `model` and `modelName` are already admitted names (or none).
class IntakeTickets {
public:
    virtual ~IntakeTickets() = default;
    virtual std::shared_ptr<IntakeTicket> open(std::optional<std::string> model, std::optional<std::string> modelName) = 0;
};

// The detection barrier: numbers taken off the main actor, each marked handled exactly once.
class DetectionNumbers {
public:
    virtual ~DetectionNumbers() = default;
    virtual std::int64_t take() = 0;
    virtual void noteHandled(std::int64_t number) = 0;
};

// The native-pop comparison journal's admission and recording. `enter` and `leave` bracket one
// recording (a shutdown waits until every entered one has left); `record` runs on the main queue
// with the live recogniser's state, read from the controller the intake has just locked.
class PopComparisons {
public:
    virtual ~PopComparisons() = default;
    virtual void enter() = 0;
    virtual void leave() = 0;
    virtual void record(const Uuid& detectionID, std::chrono::system_clock::time_point when, double uptime,
                        const RoviroMiss::State& state) = 0;
};

// The main-actor services beyond detection handling that the intake hands reports to: the pop
// ripple and the live shadow comparison. Main actor only.
class IntakeServices {
public:
    virtual ~IntakeServices() = default;
    virtual void showPopVisualization(PopEventSource source, std::optional<PopVisualizationSignal> signal) = 0;
};

// `onDetection` of the template worker: the detection and the capture time of the buffer in
// which it was found. Template worker queue.
using TemplatePopCallback = std::function<void(const PopDetection&, std::optional<double>)>;
// `onDetection` of the live native worker. Native worker queue.
using NativeDetectionCallback = std::function<void(const RoviroDetection&, double, RoviroModelChoice)>;

// The native model's background veto of a template pop: `done` receives the veto text or none;
// at once on the calling queue when `threshold` ≤ 0, else later on the native worker's queue.
using KorvathVeto = std::function<void(double at, float threshold, std::function<void(std::optional<std::string>)> done)>;
// The event bridge's echo guard: whether a detection at a time is the machine's own output.
using EchoCheck = std::function<bool(const std::string& label, double at)>;

namespace Intake {

// 20 · log10(max(power / 32768, the smallest positive float)): silence is about −897 dBFS.
float powerDBFS(float power);
// The blocker ages of a detection in seconds: frames × 240 / 16000.
RoviroSoundMap<double> blockerAgeSeconds(const RoviroDetection& detection);
// The current date moved by (uptime − current uptime).
std::chrono::system_clock::time_point wallDate(double uptime, const Clock& clock);
// The model word of a choice: "standard", "expanded", "experimental", "guttural", "trained".
std::string modelWord(RoviroModelChoice choice);
// The clip model name: the live model's own name, else the specific name of the model word.
std::optional<std::string> clipModelName(const std::optional<std::string>& liveModelName, RoviroModelChoice choice);

// The real services behind the ports, for listening start-up to wire.
// Opens detection-history capture tickets on `journal` (the shared one when null); each ticket's
// sidecar work runs in its order on `target` (one shared thread when null).
std::shared_ptr<IntakeTickets> captureTickets(PersistenceJournal* journal = nullptr,
                                              std::shared_ptr<Executor> target = nullptr);
std::shared_ptr<DetectionNumbers> barrierNumbers(std::shared_ptr<DetectionBarrier> barrier);
std::shared_ptr<ClipRequests> workerRequests(std::shared_ptr<PopProcessingWorker> worker);

// What the template pop intake is made from.
struct TemplatePopWiring {
    std::weak_ptr<BurlixController> controller;
    std::shared_ptr<RecognizerTimingTracker> timingTracker;
    std::shared_ptr<PopEventBridge> eventBridge;
    EchoCheck echo;
    KorvathVeto veto;  // the live native worker's
    std::shared_ptr<ClipRequests> worker;
    std::shared_ptr<IntakeTickets> tickets;
    // Where the pop's trigger-log record goes; outlives the callback.
    DetectionJournalPort* journal = nullptr;
    std::shared_ptr<PopComparisons> comparisons;
    const Clock* clock = &Clock::system();
};
TemplatePopCallback makeTemplatePopIntake(TemplatePopWiring wiring);

// What the native detection intake is made from.
struct NativeDetectionWiring {
    std::optional<std::string> liveModelName;
    std::shared_ptr<DropoutMarks> marks;
    std::weak_ptr<BurlixController> controller;
    // The controller's, which carries each clip's completion to its live shadow capture.
    std::shared_ptr<ShadowCompletionQueue> shadowCompletions;
    std::shared_ptr<PopSourcePolicy> popSourcePolicy;
    std::shared_ptr<RecognizerTimingTracker> timingTracker;
    // The live recognition settings, read under their snapshot's lock.
    std::function<RoviroRecognizerSettings()> recognitionSettings;
    std::shared_ptr<PopEventBridge> eventBridge;
    EchoCheck echo;
    std::shared_ptr<ClipRequests> worker;
    std::shared_ptr<BlockedCaptureChoice> popBlockedCaptures;
    BlockedCaptureThrottle* blockedThrottle = &BlockedCaptureThrottle::shared();
    std::shared_ptr<SequenceClipSounds> sequenceClipSounds;
    std::shared_ptr<DetectionNumbers> barrier;
    std::shared_ptr<IntakeTickets> tickets;
    std::int64_t generation = 0;
    const Clock* clock = &Clock::system();
};
NativeDetectionCallback makeNativeDetectionIntake(NativeDetectionWiring wiring);

// What the native worker's other reports are taken in with (candidates, samples, blocked and
// dropout captures, activity, blocker spans, partner reports).
struct NativeReportsWiring {
    std::weak_ptr<BurlixController> controller;
    std::int64_t generation = 0;
    std::shared_ptr<ClipRequests> worker;
    std::optional<std::string> liveModelName;
    std::shared_ptr<DropoutMarks> marks;
    std::shared_ptr<RejectionCaptureThrottle> rejectionThrottle;  // made fresh for each capture
    BlockedCaptureThrottle* blockedThrottle = &BlockedCaptureThrottle::shared();
    std::shared_ptr<DetectionNumbers> barrier;
    // The speech-dropout capture: whether it is on, its rate limit, and the defaults' spacing
    // (seconds; 0 or less means 30 s).
    std::function<bool()> captureSpeechDropout;
    std::shared_ptr<CaptureRateLimit<int>> speechDropoutLimit;
    std::function<double()> speechDropoutSpacing;
    std::function<double()> harvestCapSeconds;  // the harvest clip cap; Harvest::capSeconds when empty
    // Names the sounds of a saved sample clip (the shared clip transcriber); may be empty.
    std::function<void(const SavedPop& clip, bool speechSample)> nameSounds;
    const Clock* clock = &Clock::system();
};

using Choice = RoviroModelChoice;
std::function<void(const RoviroLiveFrame&, double, Choice)> makeLiveFrameIntake(const NativeReportsWiring& wiring);
std::function<void(const CluckCandidate&, double, Choice)> makeRejectedCluckIntake(const NativeReportsWiring& wiring);
std::function<void(const RoviroSoundCandidate&, double, Choice)> makeSoundCandidateIntake(const NativeReportsWiring& wiring);
std::function<void(const std::string&, const HarvestInfo&, double, Choice)> makeBackgroundIntake(
    const NativeReportsWiring& wiring);
std::function<void(const QuietHit&, double, Choice)> makeQuietHitIntake(const NativeReportsWiring& wiring);
std::function<void(const RoviroBlockedNearMiss&, double, Choice)> makeBlockedNearMissIntake(
    const NativeReportsWiring& wiring);
std::function<void(const RoviroSpeechDropout&, double, Choice)> makeSpeechDropoutIntake(const NativeReportsWiring& wiring);
std::function<void(const RoviroSoundActivity&, double, Choice)> makeSoundActivityIntake(const NativeReportsWiring& wiring);
std::function<void(const RoviroBlockerSpan&, double, double, Choice)> makeBlockerSpanIntake(
    const NativeReportsWiring& wiring);
std::function<void(const PartnerLookback::Report&, double, Choice)> makePartnerReportIntake(
    const NativeReportsWiring& wiring);

// What a template hiss frame drives besides the controller's switches: the hiss sequence, the
// cursor cue, the dictation extension, the scroll emitter (synchronously on its own queue, with
// the current scroll settings) and the hiss telemetry. Main actor.
class HissFrameHandling {
public:
    virtual ~HissFrameHandling() = default;
    virtual void resetSequence() = 0;
    // Whether the hiss counts as a complete hiss sequence at `at`.
    virtual bool sequenceComplete(std::optional<HissTransition> transition, double at) = 0;
    virtual void cursor(std::optional<HissTransition> transition, bool scrollEnabled) = 0;
    virtual void extend(const HissDetectorFrame& frame, bool sequenceComplete) = 0;
    virtual void resetScroll() = 0;
    virtual void scroll(bool isActive, float speedLevel, bool enabled) = 0;
    virtual void telemetry(const HissDetectorFrame& frame) = 0;
};

// `onHissFrame` of the template worker: copies the frame and hops to the main actor, where a
// frame of the current capture drives the hiss while the hiss recogniser is on. Template worker
// queue. `recorder` null means the process's recorder state.
std::function<void(const HissDetectorFrame&)> makeHissFrameIntake(std::weak_ptr<BurlixController> controller,
                                                                  std::int64_t generation,
                                                                  std::shared_ptr<HissFrameHandling> hiss,
                                                                  const Clock* clock = &Clock::system(),
                                                                  RecorderActivity* recorder = nullptr);

// `onSaved` of the template worker: hands each saved clip to transcription (`transcribe`, which
// queues its own work; may be empty) and counts it in `savedCount`. Capture-saving queue.
std::function<void(const SavedPop&)> makeSavedClipIntake(std::weak_ptr<BurlixController> controller,
                                                         std::function<void(const SavedPop&)> transcribe);

}  // namespace Intake

// What the template worker half of a pop hands to the main actor.
struct TemplatePopHop {
    std::shared_ptr<IntakeTicket> ticket;
    double at = 0;
    float distance = 0;
    float powerDBFS = 0;
    PopEventResult result;
    std::optional<RecognizerTimingPair> pair;
};

// What the native worker half of a detection hands to the main actor.
struct NativeDetectionHop {
    std::shared_ptr<DetectionNumbers> barrier;
    std::int64_t number = 0;
    std::shared_ptr<IntakeTicket> ticket;
    RoviroDetection detection;
    double detectedAt = 0;
    std::chrono::system_clock::time_point date{};  // the wall-clock detection date
    std::int64_t generation = 0;
    RoviroModelChoice model = RoviroModelChoice::standard;
    std::optional<PopEventResult> result;
    std::optional<PopSuppression> suppression;
    std::optional<RecognizerTimingPair> pair;
};

}  // namespace burlix
