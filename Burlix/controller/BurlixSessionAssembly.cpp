// The running program's controller: the real event bridge, source policy, runaway alert,
// template processing worker and the two native workers behind the controller's narrow faces,
// the sound server's microphone, the event socket and the stores flushed at shutdown.
#include <utility>

#include "Burlix/actions/HissScrollEmitter.h"
#include "Burlix/actions/SoundActionPerformer.h"
#include "Burlix/app/AppUpdater.h"
#include "BurlixCore/telemetry/CPULedger.h"
#include "BurlixCore/telemetry/CPULedgerPublications.h"
#include "Burlix/app/MainThreadWatch.h"
#include "Burlix/app/NativePopComparisonJournal.h"
#include "Burlix/clips/MicSiblingPipeline.h"
#include "Burlix/clips/MicSiblingRecorder.h"
#include "Burlix/audio/NativeRoviroProcessingWorker.h"
#include "Burlix/audio/SystemOutputEcho.h"
#include "Burlix/controller/SystemOutputEchoPort.h"
#include "Burlix/clips/CaptureSpool.h"
#include "Burlix/clips/ClipComments.h"
#include "Burlix/clips/ClipMetadataSync.h"
#include "Burlix/clips/ClipMetadataWatcher.h"
#include "Burlix/clips/ClipTagHistory.h"
#include "Burlix/clips/ClipTranscriber.h"
#include "Burlix/controller/BurlixControllerIntake.h"
#include "Burlix/controller/BurlixControllerPending.h"
#include "Burlix/controller/BurlixSession.h"
#include "Burlix/controller/ControllerCollaborators.h"
#include "Burlix/controller/DetectionJournal.h"
#include "Burlix/controller/ListeningPorts.h"
#include "Burlix/controller/PartnerShadowTally.h"
#include "Burlix/clips/PopProcessingWorker.h"
#include "Burlix/controller/PopSequenceClipPort.h"
#include "Burlix/controller/SilentShadows.h"
#include "Burlix/controller/UnsetCollaborators.h"
#include "Burlix/guards/MouseActivity.h"
#include "Burlix/controller/MouseActivityPort.h"
#include "Burlix/audio/RecorderActivity.h"
#include "Burlix/guards/RoviroContextGuard.h"
#include "Burlix/guards/RoviroSpeechFeed.h"
#include "Burlix/controller/LatestModelFollower.h"
#include "Burlix/models/ModelUsage.h"
#include "Burlix/models/ShadowDayLog.h"
#include "Burlix/models/ShadowDoubleClips.h"
#include "Burlix/persistence/PersistenceFlush.h"
#include "Burlix/persistence/PersistenceJournal.h"
#include "Burlix/models/ScoreboardStore.h"
#include "Burlix/models/ShadowScoreboardStore.h"
#include "Burlix/popgate/PopEventBridge.h"
#include "Burlix/popgate/PopEventSocketServer.h"
#include "Burlix/popgate/PopRunawayAlert.h"
#include "Platform/DesktopNotifications.h"
#include "Burlix/review/CatchUpStack.h"
#include "Burlix/settings/ControlPrefs.h"
#include "Burlix/review/DetectionBarrier.h"
#include "Burlix/controller/DetectionBarrierHandle.h"
#include "Burlix/review/DetectionHistory.h"
#include "Burlix/review/FalsePositiveLog.h"
#include "Burlix/audio/PlaybackGuard.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "BurlixCore/library/ModelLibrary.h"
#include "BurlixCore/support/TestRun.h"
#include "Platform/Audio.h"
#include "Platform/Bundle.h"
#include "Platform/Clock.h"
#include "Platform/Dispatch.h"
#include "Platform/Files.h"
#include "Platform/InputEvents.h"
#include "Platform/Log.h"

namespace burlix {

namespace {

// The intake's ripple requests, handed to the controller they were made for (held weakly: the
// controller owns the intake).
class IntakeToController final : public IntakeServices {
public:
    explicit IntakeToController(const std::shared_ptr<BurlixController>& controller) : controller_(controller) {}
    void showPopVisualization(PopEventSource source, std::optional<PopVisualizationSignal> signal) override {
        if (const auto controller = controller_.lock()) controller->showPopVisualization(source, signal);
    }

private:
    std::weak_ptr<BurlixController> controller_;
};

class BridgeControls final : public PopBridgeControls {
public:
    explicit BridgeControls(PopEventBridge& bridge) : bridge_(bridge) {}
    void resetRunawayProtection() override { bridge_.resetRunawayProtection(); }
    void resetSequence() override { bridge_.resetSequence(); }
    void updateSequenceSettings(const RoviroSoundSettings& settings, double cooldown) override {
        bridge_.updateSequenceSettings(settings, cooldown);
    }
    void setRunawayHandler(RunawayHandler handler) override { bridge_.setRunawayHandler(std::move(handler)); }

private:
    PopEventBridge& bridge_;
};

class PolicySwitches final : public PopSourceSwitches {
public:
    explicit PolicySwitches(PopSourcePolicy& policy) : policy_(policy) {}
    void setNativeEnabled(bool enabled) override { policy_.setNativeEnabled(enabled); }
    void setRoviroEnabled(bool enabled) override { policy_.setRoviroEnabled(enabled); }
    void setEmergencyStopped(bool stopped) override { policy_.setEmergencyStopped(stopped); }

private:
    PopSourcePolicy& policy_;
};

// Where the alert tool cannot tell the user, the screen's ways and the desktop's notification
// service do.
RunawayDesktopNotice runawayDesktopNotice(RunawayDesktopNotice screen) {
    screen.notification = [](const std::string& title, const std::string& message) {
        return notifyDesktop("Burlix", title, message);
    };
    return screen;
}

class AlertDisplay final : public RunawayAlertDisplay {
public:
    explicit AlertDisplay(RunawayDesktopNotice desktop)
        : alert_(TestRun::home(), PopRunawayAlert::defaultLauncher(), runawayDesktopNotice(std::move(desktop))) {}
    void show(const std::string& message) override { alert_.show(message); }

private:
    PopRunawayAlert alert_;
};

// The template processing worker behind the faces listening and the settings use.
class TemplateWorker final : public TemplateAudioWorker, public TemplateProcessing {
public:
    TemplateWorker(std::shared_ptr<MicSiblingPipeline> siblings, std::shared_ptr<Executor> thread)
        : worker_(PopProcessingWorker::make(on(std::move(thread)))), siblings_(std::move(siblings)) {}

    void process(std::span<const float> samples, double capturedAt) override { worker_->process(samples, capturedAt); }
    void configure(Configuration configuration) override {
        PopProcessingWorker::Configuration pipeline;
        pipeline.inputSampleRate = configuration.inputSampleRate;
        pipeline.settings = configuration.settings;
        pipeline.nativeDetectionEnabled = configuration.nativeDetectionEnabled;
        pipeline.hissSettings = configuration.hissSettings;
        pipeline.hissDetectionEnabled = configuration.hissDetectionEnabled;
        pipeline.onDetection = std::move(configuration.callbacks.onDetection);
        pipeline.onHissFrame = std::move(configuration.callbacks.onHissFrame);
        pipeline.onSaved = std::move(configuration.callbacks.onSaved);
        pipeline.inputDevice = std::move(configuration.inputDevice);
        pipeline.micSiblings = siblings_;
        pipeline.siblingRecorder = siblings_;
        worker_->configure(std::move(pipeline));
    }
    void stop(bool waitForWrites) override { worker_->stop(waitForWrites); }
    void prepareForShutdown(std::function<void()> done) override {
        worker_->prepareForShutdown([done = std::move(done)] { MainActor::async([done] { done(); }); });
    }
    void drainShutdownWrites(std::function<void()> done) override {
        worker_->drainShutdownWrites([done = std::move(done)] { MainActor::async([done] { done(); }); });
    }
    void pairCaptureWithRoviro(double triggerUptime) override {
        worker_->pairCapture(PopEventSource::native, triggerUptime, PairedRoviroInfo{});
    }
    bool recordBridgedPop(BridgedPop& pop) override {
        PopProcessingWorker::CaptureRequest request = bridgedRequest(pop);
        const bool written = worker_->recordAtOnce(request);
        // Kept even when the write failed: the capture goes on under the identifier the spool
        // already counts.
        pop.spoolID = request.spoolID;
        return written;
    }
    void captureBridgedPop(BridgedPop pop, std::function<void(const SavedPop*)> done) override {
        PopProcessingWorker::CaptureRequest request = bridgedRequest(pop);
        request.spoolID = pop.spoolID;
        request.onCompletion = std::move(done);
        worker_->capture(std::move(request));
    }

    void update(const PopDetectorSettings& settings) override { worker_->update(settings); }
    void updateHiss(const HissDetectorSettings& settings) override { worker_->updateHiss(settings); }
    void setNativeDetectionEnabled(bool enabled) override { worker_->setNativeDetectionEnabled(enabled); }
    void setHissDetectionEnabled(bool enabled) override { worker_->setHissDetectionEnabled(enabled); }
    void prepareMissedCall(double seconds, std::chrono::system_clock::time_point pressed,
                           std::function<void(std::optional<Uuid>)> done) override {
        worker_->prepareMissedCall(seconds, pressed, std::move(done));
    }
    void commitMissedCall(const Uuid& token, MissedCallCommitDone done, MissedCallCommitHeld held) override {
        worker_->commitMissedCall(token, std::move(done), std::move(held));
    }
    void discardMissedCall(const Uuid& token, std::function<void(bool)> done) override {
        worker_->discardMissedCall(token, std::move(done));
    }

    const std::shared_ptr<PopProcessingWorker>& pipeline() const { return worker_; }

private:
    // The capture request of an announced pop; its date is the one the trigger record carries.
    static PopProcessingWorker::CaptureRequest bridgedRequest(const BridgedPop& pop) {
        PopProcessingWorker::CaptureRequest request;
        request.source = pop.source;
        request.model = std::string(rawValue(pop.source));
        request.modelName = pop.modelName;
        request.detectionID = pop.detectionID;
        request.triggerUptime = pop.triggerUptime;
        request.detectedAt = pop.detectedAt;
        return request;
    }
    static PopProcessingWorker::Environment on(std::shared_ptr<Executor> thread) {
        PopProcessingWorker::Environment environment;
        environment.queueTarget = std::move(thread);
        return environment;
    }

    std::shared_ptr<PopProcessingWorker> worker_;
    std::shared_ptr<MicSiblingPipeline> siblings_;
};

// A native recogniser worker behind the faces listening and the settings use.
class NativeWorker final : public NativeAudioWorker, public NativeProcessing {
public:
    explicit NativeWorker(CPULedger::Bucket bucket, std::shared_ptr<Executor> thread = nullptr)
        : worker_(bucket, std::move(thread)) {}

    void process(std::span<const float> samples, double capturedAt) override {
        // The worker's mailbox keeps its own copy of every buffer, in storage it recycles.
        worker_.processCopy(samples, capturedAt);
    }
    void configure(NativeRoviroProcessingWorker::Configuration configuration) override {
        worker_.configure(std::move(configuration));
    }
    void closeMailbox() override { worker_.mailbox().close(); }
    void stop() override { worker_.stop(); }
    void setPartnerLookback(const PartnerLookbackSettings& settings) override { worker_.setPartnerLookback(settings); }
    void setModelLoader(NativeRoviroProcessingWorker::ModelLoader loader) override {
        worker_.setModelLoader(std::move(loader));
    }
    void setCPUBucket(CPULedger::Bucket bucket) override { worker_.setCPUBucket(bucket); }
    void setComparison(const Uuid& generation, NativeRoviroProcessingWorker::ComparisonCallbacks callbacks) override {
        worker_.setComparison(generation, std::move(callbacks));
    }
    void setSoundKinds(RoviroSoundMap<bool> kinds) override { worker_.setSoundKinds(std::move(kinds)); }
    void setShadowComposites(std::vector<ShadowCompositeConfiguration> configurations, const Uuid& generation,
                             NativeRoviroProcessingWorker::ShadowCompositeCallback onDetection) override {
        worker_.setShadowComposites(std::move(configurations), generation, std::move(onDetection));
    }
    void update(const RoviroRecognizerSettings& settings) override { worker_.update(settings); }
    void setEnabled(bool enabled) override { worker_.setEnabled(enabled); }
    void selectModel(RoviroModelChoice choice, bool enabled, RoviroSoundMap<RoviroSoundSettings> soundSettings,
                     bool reload) override {
        worker_.selectModel(choice, enabled, std::move(soundSettings), reload);
    }
    void updateSettings(const RoviroRecognizerSettings& settings) override { worker_.update(settings); }
    void updateSoundSettings(RoviroSoundMap<RoviroSoundSettings> soundSettings) override {
        worker_.update(std::move(soundSettings));
    }
    void setCluckEnabled(bool enabled) override { worker_.setCluckEnabled(enabled); }
    void setShadowLiveMonitoring(std::vector<RoviroShadowLiveRow> rows,
                                 std::function<void(const RoviroLiveFrame&, double)> onFrame) override {
        worker_.setShadowLiveMonitoring(std::move(rows), std::move(onFrame));
    }
    void setSpeechFramesPower(std::optional<float> threshold) override { worker_.setSpeechFramesPower(threshold); }
    void setPowerScale(float scale) override { worker_.setPowerScale(scale); }
    void setRoomRelativeDip(bool roomRelative) override { worker_.setRoomRelativeDip(roomRelative); }
    void setJudgesEveryWindow(bool judges) override { worker_.setJudgesEveryWindow(judges); }
    void korvathVeto(double at, float threshold, std::function<void(std::optional<std::string>)> done) {
        worker_.korvathVeto(at, threshold, std::move(done));
    }
    NativeRoviroProcessingWorker& worker() { return worker_; }

private:
    NativeRoviroProcessingWorker worker_;
};

// The stores of the running program, each flushed, drained or stopped by the quit in its turn.
class ProgramStores final : public ShutdownStores {
public:
    void checkpointCaptureSpool(std::function<void(std::int64_t)> done) override {
        PersistenceFlush::background<std::int64_t>([] { return CaptureSpool::checkpoint(); },
                                                    [done = std::move(done)](std::int64_t count) { done(count); });
    }
    explicit ProgramStores(std::shared_ptr<MicSiblingRecorder> micSiblings) : micSiblings_(std::move(micSiblings)) {}

    void stopMicSiblings(std::function<void()> done) override {
        micSiblings_->stopAsync([done = std::move(done)] { MainActor::async([done] { done(); }); });
    }
    void flushMicSiblingWrites(std::function<void()> done) override {
        micSiblings_->flushWrites([done = std::move(done)] { MainActor::async([done] { done(); }); });
    }
    void flushDetectionHistory(std::function<void()> done) override {
        DetectionHistory::flushAsync([done = std::move(done)] { done(); });
    }
    void drainShadowMetadata(std::function<void()> done) override {
        // Every write queued before this point has run when the queue reaches it.
        BurlixController::shadowMetadataQueue().async([done = std::move(done)] { MainActor::async(done); });
    }
    void flushVerdicts(std::function<void()> done) override { FalsePositiveLog::flushPendingAsync(std::move(done)); }
    void flushScoreboards(std::function<void(bool)> done) override {
        // The store answers on its own queue; the shutdown's tasks are the main actor's.
        ShadowScoreboardStore::shared().flush(
            [done = std::move(done)](bool saved) { MainActor::async([done, saved] { done(saved); }); });
    }
    void saveShadowDayLog(std::function<void()> done) override {
        ShadowDayLog& log = ShadowDayLog::shared();
        log.save();
        // Waiting for the day files' direct writes blocks: never on the main actor.
        PersistenceFlush::offMain([&log] { log.waitForWrites(); }, [done = std::move(done)] { done(); });
    }
    void checkpointJournal(std::function<void()> done) override {
        PersistenceJournal::shared().checkpoint([done = std::move(done)](std::int64_t) { MainActor::async(done); });
    }
    void drainPartnerHistory(std::function<void()> done) override {
        PartnerShadowTally::shared().barrier([done = std::move(done)] { MainActor::async(done); });
    }
    // The watch stops at once; batches already being handled finish first.
    void stopClipMetadataWatcher(std::function<void()> done) override {
        ClipMetadataWatcher::shared().stop();
        ClipMetadataWatcher::shared().flushPersistence(MainActor::executor(), std::move(done));
    }
    // Clip tag history: every in-memory drain queued before quitting has run.
    void drainClipTagHistory(std::function<void()> done) override {
        ClipTagHistory::afterDrains([done = std::move(done)] { MainActor::async(done); });
    }
    // Embedded FLAC metadata: the queued rewrites are drained at once; false when work was left.
    void flushClipMetadata(std::function<void(bool)> done) override {
        ClipMetadataSync::flushPersistence([done = std::move(done)](bool persisted) mutable {
            MainActor::async([done = std::move(done), persisted] { done(persisted); });
        });
    }

private:
    std::shared_ptr<MicSiblingRecorder> micSiblings_;
};

// The catch-up stack behind the controller's card port and its stack switch: each offered card
// is journalled before it becomes a card, and the cards of the last run come back once at start.
// The stack draws through the program's panel where a display exists; without one it keeps its
// cards unseen, and says so once.
class ProgramCardStack final : public VerdictCardStack, public CatchUpStackSwitch {
public:
    ProgramCardStack(UserDefaults& defaults, std::unique_ptr<CatchUpStackPanel> panel)
        : panel_(std::move(panel)),
          stack_(CatchUpStack::make(defaults, ReviewStackPlaces::standard(), panel_.get(), &MainThreadWatch::shared())) {
        static bool told = false;
        if (!panel_ && !std::exchange(told, true)) Log::line("No display: the catch-up cards are kept without a panel");
        current() = this;
    }
    ~ProgramCardStack() override {
        if (current() == this) current() = nullptr;
    }
    // The stack of the newest controller: the control socket's stack rows act on it.
    static ProgramCardStack*& current() {
        static ProgramCardStack* newest = nullptr;
        return newest;
    }
    CatchUpStack& stack() { return *stack_; }
    // Once; later calls do nothing.
    void restore() { stack_->restore(); }
    void pushDurably(VerdictCard card, std::function<void(bool admitted)> didAdmit) override {
        stack_->pushDurably(itemOf(std::move(card)), std::move(didAdmit));
    }
    bool annotate(const std::string& sound, Clock::Date near, const std::string& note) override {
        return stack_->annotate(sound, near, note);
    }
    bool isShown() const override { return stack_->isShown(); }
    void setShown(bool shown) override { stack_->setShown(shown); }
    void presentIfNeeded() override { stack_->presentIfNeeded(); }
    void hidePanel() override { stack_->hidePanel(); }
    void setCardSwitches(CardSwitchProvider provider) override { stack_->setCardSwitches(std::move(provider)); }

private:
    static CatchUpStack::Item itemOf(VerdictCard card) {
        CatchUpStack::Item item;
        item.sound = std::move(card.sound);
        item.detectedAt = card.detectedAt;
        item.confidence = card.confidence;
        for (const std::string& button : card.buttons) {
            if (auto verdict = fromRawValue<DetectionVerdict>(button)) item.buttons.push_back(*verdict);
        }
        item.note = std::move(card.note);
        item.model = std::move(card.model);
        item.timing = std::move(card.timing);
        item.progress = std::move(card.progress);
        item.calls = card.calls;
        item.sequenceDetections = std::move(card.sequenceDetections);
        item.modelName = std::move(card.modelName);
        item.detectionID = card.detectionID;
        item.detectedAtSeconds = card.detectedAtSeconds;
        if (card.sequenceIdentities) {
            std::vector<CatchUpStackItem::MemberIdentity> members;
            for (VerdictCard::MemberIdentity& member : *card.sequenceIdentities) {
                members.push_back({member.detectedAt, std::move(member.model), std::move(member.modelName),
                                   member.detectionID, member.detectedAtSeconds});
            }
            item.sequenceIdentities = std::move(members);
        }
        item.idleSeconds = card.idleSeconds;
        return item;
    }

    std::unique_ptr<CatchUpStackPanel> panel_;  // outlives the stack that draws through it
    std::shared_ptr<CatchUpStack> stack_;
};

// The control socket's stack rows reach the newest controller's stack.
void installStackOwners() {
    ControlPrefs::owners().stackPanel = []() -> CatchUpStackSwitch* { return ProgramCardStack::current(); };
    ControlPrefs::owners().setStackNewestOnTop = [](bool newestOnTop) {
        if (ProgramCardStack* cards = ProgramCardStack::current()) cards->stack().setNewestOnTop(newestOnTop);
    };
    ControlPrefs::owners().noteStackActivity = [] {
        if (ProgramCardStack* cards = ProgramCardStack::current()) cards->stack().noteActivity();
    };
}

// The control socket's following rows act on the running newest-model follower: following
// starts and stops, and a new interval restarts its refresh loop, at once.
void installFollowerOwners() {
    ControlPrefs::Owners& owners = ControlPrefs::owners();
    owners.followsLatestModel = [] { return *LatestModelFollower::shared().isEnabled; };
    owners.setFollowsLatestModel = [](bool on) { LatestModelFollower::shared().isEnabled.set(on); };
    owners.catalogRefreshHours = [] { return *LatestModelFollower::shared().refreshHours; };
    owners.setCatalogRefreshHours = [](double hours) { LatestModelFollower::shared().refreshHours.set(hours); };
}

// The context guard's voice-activity answers, for the ordered checks and the partner frames.
class GuardSpeechActivity final : public SpeechActivityGate {
public:
    explicit GuardSpeechActivity(RoviroContextGuard* guard) : guard_(guard) {}
    bool shouldGateSpeech(double detectedAt, double tail) override { return guard_->shouldGateSpeech(detectedAt, tail); }
    bool shouldGateHistoricalSpeech(double detectedAt, double tail) override {
        return guard_->shouldGateHistoricalSpeech(detectedAt, tail);
    }

private:
    RoviroContextGuard* guard_;
};

// Everything one controller is built with; it lives exactly as long as the controller may.
struct ProgramParts {
    ProgramParts()
        : micSiblings(MicSiblingRecorder::create()),
          siblingPipeline(std::make_shared<MicSiblingPipeline>(micSiblings)),
          protection(std::make_shared<PopRunawayProtection>(PopRunawayProtection::Configuration{5, 5.0})),
          bridge(0.125, 0.05, protection),
          bridgeControls(bridge),
          switches(std::make_shared<PolicySwitches>(policy)),
          listeningThread(std::make_shared<ThreadExecutor>(std::string(Bundle::identifier) + ".listening")),
          templateWorker(siblingPipeline, listeningThread),
          shadowWorker(CPULedger::shared().shadowBucket("inactive")),
          liveWorker(CPULedger::liveRecognizer, listeningThread),
          stores(micSiblings) {
        // The live recogniser runs here, and a worker on a thread it does not own leaves that
        // thread's standing to its owner. Unpreferred, the thread waits behind every other
        // runnable one on a busy machine (the program's own launch work first of all) past the
        // 75 ms of audio the live mailbox keeps, and a pop heard then is dropped before it is
        // judged: no click, only its quieter edges kept as rejected clips.
        listeningThread->post([] { (void)preferCurrentThread(audioThreadPreference); });
    }

    // The other microphones, recorded beside the primary one for sibling clips.
    std::shared_ptr<MicSiblingRecorder> micSiblings;
    std::shared_ptr<MicSiblingPipeline> siblingPipeline;
    std::shared_ptr<PopRunawayProtection> protection;
    PopEventBridge bridge;
    BridgeControls bridgeControls;
    PopSourcePolicy policy;
    std::shared_ptr<PolicySwitches> switches;
    AlertDisplay alert{BurlixSession::programScreen.runawayNotice};
    // The template worker's and the live worker's queues share one thread: every microphone
    // buffer goes to both, and one thread woken per buffer costs half of two. Each queue keeps
    // its own order; the live recogniser waits only for the template recognisers' share of
    // each buffer.
    std::shared_ptr<ThreadExecutor> listeningThread;
    TemplateWorker templateWorker;
    NativeWorker shadowWorker;
    NativeWorker liveWorker;
    // The silent shadow models, each on a native worker of its own; none run until configured.
    SilentShadowSet silentShadows;
    // The live worker as detection handling, the sound settings and the model switch drive it;
    // its model speech gate is published on the process's speech feed.
    NativeRoviroJudgingPort liveJudging{liveWorker.worker(), RoviroSpeechFeed::shared().shared_from_this()};
    // What the screen cannot show yet, and the hiss light where there is no screen.
    Pending::CueViews cues;
    Pending::HeadlessHissLight headlessHissLight;
    // Every counted sound is checked against what the computer's own speakers played.
    SystemOutputEchoPort outputEcho{SystemOutputEcho::shared()};
    // Completed sequences become one clip; unfinished ones and held sounds are released.
    PopSequenceClipPort sequenceClips{templateWorker.pipeline()};
    // The pointer's stillness for the pop cards, and idle times for records and cards.
    MouseActivityPort pointer{MouseActivity::shared()};
    // Hissing scrolls through the display's synthetic input; the preview has an emitter of its own.
    HissScrollEmitter hissScroll{HissScrollEmitter::inputPoster()};
    HissScrollEmitter hissScrollPreview{HissScrollEmitter::inputPoster()};
    SystemControllerPermissions permissions;
    ProgramStores stores;
    PopEventSocketServer eventSocket;
    std::shared_ptr<RecognizerTimingTracker> timingTracker = std::make_shared<RecognizerTimingTracker>(0.125, 0.05);
    std::shared_ptr<DetectionBarrier> barrier = std::make_shared<DetectionBarrier>();
    // The lone-call rule waits on the barrier the intake numbers detections through.
    DetectionBarrierHandle barrierHandle{barrier};
    CaptureIntake intake;
    ListeningServices listening;
    SoundActionPerformer actions;
    // Holds pops while the user types, speaks to dictation or meets; stopped when the parts go.
    std::shared_ptr<RoviroContextGuard> contextGuard =
        RoviroContextGuard::make([] { return Clock::system().uptime(); });
    GuardSpeechActivity speechActivity{contextGuard.get()};
    // What the controller follows: the model library's catalogue and active card (its
    // recommended settings), the trained-model slot's recoveries, the scoreboards' loads, and
    // the speech feed's subscribers (the model speech gate runs while one listens).
    SystemControllerEvents events{ModelLibrary::shared(), &HistoryPersistence::ScoreboardStore::shared()};
    std::unique_ptr<ProgramCardStack> cards;  // made with the session's defaults
};

// Histories of detections without a ticket and the clips' deferred facts, on the shared journal.
// Made once and never destroyed: tasks the controller and the intake queued on the main actor
// may still hand it records after the parts are gone.
DetectionJournal& programDetectionJournal() {
    static auto* const journal = new DetectionJournal();
    return *journal;
}

// A handle on a part that the parts own; the handle does not keep it alive.
template <typename T>
std::shared_ptr<T> unowned(T& part) {
    return std::shared_ptr<T>(&part, [](T*) {});
}

}  // namespace

BurlixSession::Assemble BurlixSession::programAssembly() {
    return [](UserDefaults& defaults) {
        ClipComments::Writer::shared().setFlushDelay(ClipComments::flushDelay(defaults));
        auto parts = std::make_shared<ProgramParts>();
        ListeningServices& listening = parts->listening;
        listening.hardware = &audio::AudioHardware::system();
        listening.templateWorker = &parts->templateWorker;
        listening.liveWorker = &parts->liveWorker;
        listening.shadowWorker = &parts->shadowWorker;
        listening.silentShadows = &parts->silentShadows;
        listening.eventBridge = &parts->bridge;
        listening.popSourcePolicy = &parts->policy;
        listening.eventSocket = &parts->eventSocket;
        listening.stores = &parts->stores;
        listening.micSiblings = parts->micSiblings;
        listening.lidMicBadge = programScreen.lidMicBadge;
        listening.configureEcho = [](RoviroModelChoice model, bool forceReload) {
            SystemOutputEcho::shared().configure(model, forceReload);
        };
        listening.isPlayingBack = [](double at) {
            std::lock_guard guard(PlaybackGuard::lock());
            return PlaybackGuard::stateLocked().isPlaying(at);
        };
        listening.isRecording = [](double at) { return RecorderActivity::shared().isActive(at); };
        listening.echoIgnoresPop = [](double at) { return SystemOutputEcho::shared().ignore("pop", at); };
        listening.contextSuppression = [guard = parts->contextGuard.get()](PopEventSource source, double at) {
            return guard->suppression(source, at);
        };

        CaptureIntake& intake = parts->intake;
        intake.clipRequests = Intake::workerRequests(parts->templateWorker.pipeline());
        intake.tickets = Intake::captureTickets();
        intake.barrier = Intake::barrierNumbers(parts->barrier);
        intake.timingTracker = parts->timingTracker;
        intake.eventBridge = unowned(parts->bridge);
        intake.popSourcePolicy = unowned(parts->policy);
        intake.veto = [live = &parts->liveWorker](double at, float threshold,
                                                   std::function<void(std::optional<std::string>)> done) {
            live->korvathVeto(at, threshold, std::move(done));
        };
        intake.echo = [](const std::string& label, double at) { return SystemOutputEcho::shared().ignore(label, at); };
        intake.journal = &programDetectionJournal();
        intake.dropoutJournal = &PersistenceJournal::shared();
        intake.comparisons = NativePopComparisonJournal::comparisons(NativePopComparisonJournal::Recorder::shared(),
                                                                     parts->liveWorker.worker().popEvidence(),
                                                                     parts->timingTracker);
        intake.transcribe = [](const SavedPop& clip) { ClipTranscriber::shared().transcribe(clip); };
        intake.nameSounds = [](const SavedPop& clip, bool speechSample) {
            ClipTranscriber::shared().nameSounds(clip, speechSample);
        };
        listening.intake = &parts->intake;

        BurlixController::Collaborators collaborators;
        collaborators.defaults = &defaults;
        collaborators.standardDefaults = &defaults;
        collaborators.eventBridge = &parts->bridgeControls;
        collaborators.popSourcePolicy = parts->switches;
        collaborators.runawayAlert = &parts->alert;
        collaborators.roviroContextGuard = parts->contextGuard.get();
        collaborators.captureWorker = &parts->templateWorker;
        collaborators.shadowWorker = &parts->shadowWorker;
        collaborators.nativeRoviroWorker = &parts->liveWorker;
        collaborators.hissScrollEmitter = &parts->hissScroll;
        collaborators.previewHissScrollEmitter = &parts->hissScrollPreview;
        collaborators.hissLight = programScreen.hissLight != nullptr ? programScreen.hissLight : &parts->headlessHissLight;
        collaborators.updateHeldVisual =
            programScreen.updateHeldVisual ? programScreen.updateHeldVisual : Pending::headlessHeldVisual;
        parts->cards = std::make_unique<ProgramCardStack>(
            defaults, programScreen.makeCatchUpPanel ? programScreen.makeCatchUpPanel() : nullptr);
        collaborators.catchUpStack = parts->cards.get();
        installStackOwners();
        installFollowerOwners();
        collaborators.revealInFileManager = [](const std::vector<std::filesystem::path>& items) {
            revealInFileManager(items);
        };
        collaborators.openInFileManager = [](const std::filesystem::path& folder) { openInFileManager(folder); };
        collaborators.pointerLocation = [] { return InputEvents::shared().pointerLocation(); };
        collaborators.recordingsFolder = CaptureLayout::defaultClipsRoot();
        collaborators.permissions = &parts->permissions;
        collaborators.counters = &CPULedgerPublications::shared();
        collaborators.uptime = [] { return Clock::system().uptime(); };
        collaborators.defaultInputDeviceName = []() -> std::optional<std::string> {
            auto& hardware = audio::AudioHardware::system();
            auto device = hardware.defaultInputDevice();
            if (!device) return std::nullopt;
            auto name = hardware.stringProperty(*device, audio::StringProperty::name);
            return name ? std::optional(*name) : std::optional<std::string>(std::string());
        };
        collaborators.listening = &parts->listening;
        collaborators.noteLiveModel = [](RoviroModelChoice choice, std::optional<std::string> trainedName,
                                         std::string_view event, Clock::Date at) {
            ModelUsage::shared().noteLive(choice, trainedName, event, at);
        };
        collaborators.events = &parts->events;
        collaborators.detection.performer = &parts->actions;
        collaborators.detection.speechActivity = &parts->speechActivity;
        collaborators.detection.nativeWorker = &parts->liveJudging;
        collaborators.detection.journal = &programDetectionJournal();
        collaborators.detection.barrier = &parts->barrierHandle;
        collaborators.detection.pointer = &parts->pointer;
        collaborators.detection.outputEcho = &parts->outputEcho;
        collaborators.detection.clipWorker = &parts->sequenceClips;
        collaborators.detection.cues = programScreen.cues != nullptr ? programScreen.cues : &parts->cues;
        collaborators.detection.watch = &MainThreadWatch::shared();
        collaborators.detection.recorder = &RecorderActivity::shared();
        // The live shadow model when its worker runs, and every silent shadow.
        auto built = std::make_shared<std::weak_ptr<BurlixController>>();
        collaborators.detection.shadowModelsRunning = [built, silent = &parts->silentShadows]() -> std::int64_t {
            const auto controller = built->lock();
            const std::int64_t shadow = controller && controller->shadowWorkerEnabled ? 1 : 0;
            return shadow + std::int64_t(silent->all().size());
        };
        collaborators.detection.cards = parts->cards.get();
        parts->listening.restoreReview = [cards = parts->cards.get()] {
            FalsePositiveLog::replayPending();
            cards->restore();
        };
        // Every collaborator and service is the program's own; one left out is said, once.
        if (const std::vector<std::string> unset = unsetCollaborators(collaborators); !unset.empty()) {
            std::string names;
            for (const std::string& name : unset) names += (names.empty() ? "" : ", ") + name;
            Log::line("The program's controller goes without " + names);
        }
        Assembly assembly;
        assembly.controller = BurlixController::make(std::move(collaborators));
        *built = assembly.controller;
        // A library shadow model's card: which of its sounds last, its composites and settings.
        assembly.controller->modelCard = [](const std::string& name) { return ModelLibrary::shared()->card(name); };
        // A trained live model named in the library is not run again as a silent shadow.
        assembly.controller->activeLibraryModelName = [] { return ModelLibrary::shared()->activeName(); };
        // The intake's pops that click show their ripple through the controller, which knows the
        // chosen cue and the user's settings.
        assembly.controller->intakeServices = std::make_shared<IntakeToController>(assembly.controller);
        // Every compared horse call is counted per day, durably, in the application's tally.
        assembly.controller->partnerComparisons.tally = [](BurlixController::PartnerOutcome outcome,
                                                           const PartnerLookback::Report& report, Clock::Date at,
                                                           const std::string& liveRule,
                                                           const PartnerLookbackSettings& settings) {
            PartnerShadowTally::shared().record(outcome, report, at, liveRule, settings);
        };
        // A call the two double rules disagreed on has its clip filed with the comparison.
        assembly.controller->partnerComparisons.shadowDouble = [](const RoviroSound& sound, Clock::Date detectedAt,
                                                                  const json::Value& details) {
            (void)ShadowDoubleClips::record(sound.rawValue(), detectedAt, details);
        };
        // The recorder and the pointer are watched for the life of the process (a second start
        // does nothing). The guard's speech link is kept for the speech observations even with
        // the speech switch off; the controller starts the guard when it starts listening.
        RecorderActivity::shared().start();
        MouseActivity::shared().start();
        parts->contextGuard->setSpeechConsumerEnabled(true);
        // A ready update installs itself only while this guard hears no speech and no meeting.
        AppUpdater::sessionContextGuard = [guard = std::weak_ptr(parts->contextGuard)] { return guard.lock(); };
        assembly.parts = std::move(parts);
        return assembly;
    };
}

}  // namespace burlix
