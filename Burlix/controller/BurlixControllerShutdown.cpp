// Shutdown: listening stops at once on the main actor, the capture device's blocking stop is
// deferred, and fifteen named persistence jobs start, each awaiting only the jobs whose results
// its own store depends on (the clips must be written before the stores that reference them).
#include <memory>
#include <utility>

#include "Burlix/clips/HorseSingleExtended.h"
#include "Burlix/audio/CoreAudioInputCapture.h"
#include "Burlix/audio/InputDeviceMonitors.h"
#include "Burlix/controller/BurlixController.h"
#include "Burlix/controller/ListeningPorts.h"
#include "Burlix/popgate/PopEventBridge.h"
#include "Burlix/popgate/PopEventSocketServer.h"
#include "Platform/Dispatch.h"

namespace burlix {

namespace {

// One job's work: started once, awaited by later jobs and by the flush. Main actor only.
class ShutdownTask {
public:
    void finish(bool result) {
        if (finished_) return;
        finished_ = true;
        result_ = result;
        auto waiters = std::move(waiters_);
        for (auto& waiter : waiters) waiter(result);
    }
    void await(std::function<void(bool)> then) {
        if (finished_) {
            then(result_);
        } else {
            waiters_.push_back(std::move(then));
        }
    }

private:
    bool finished_ = false;
    bool result_ = false;
    std::vector<std::function<void(bool)>> waiters_;
};

using Task = std::shared_ptr<ShutdownTask>;

// Awaits `tasks` one after another (their results are never examined), then runs `then`.
void awaitInOrder(std::vector<Task> tasks, std::function<void()> then, std::size_t index = 0) {
    if (index >= tasks.size()) {
        then();
        return;
    }
    Task next = tasks[index];
    next->await([tasks = std::move(tasks), then = std::move(then), index](bool) mutable {
        awaitInOrder(std::move(tasks), std::move(then), index + 1);
    });
}

// Stores that are not there have nothing to flush.
class NothingToFlush final : public ShutdownStores {
public:
    void checkpointCaptureSpool(std::function<void(std::int64_t)> done) override { done(0); }
    void stopMicSiblings(std::function<void()> done) override { done(); }
    void flushMicSiblingWrites(std::function<void()> done) override { done(); }
    void flushDetectionHistory(std::function<void()> done) override { done(); }
    void drainShadowMetadata(std::function<void()> done) override { done(); }
    void flushVerdicts(std::function<void()> done) override { done(); }
    void flushScoreboards(std::function<void(bool)> done) override { done(true); }
    void saveShadowDayLog(std::function<void()> done) override { done(); }
    void checkpointJournal(std::function<void()> done) override { done(); }
    void drainPartnerHistory(std::function<void()> done) override { done(); }
    void stopClipMetadataWatcher(std::function<void()> done) override { done(); }
    void drainClipTagHistory(std::function<void()> done) override { done(); }
    void flushClipMetadata(std::function<void(bool)> done) override { done(true); }
};

}  // namespace

std::function<void()> BurlixController::stopCapture(bool deferred) {
    ListeningServices* listening = collaborators_.listening;
    if (inputFormatMonitor_) inputFormatMonitor_->stop();
    liveSounds.clear();
    speechPower.clear();
    resetSoundSequences();
    stopHeldSoundCue();
    ++audioCaptureGeneration;

    // No more audio is accepted from here on: chunks already queued become stale.
    NativeAudioWorker* liveWorker = listening != nullptr ? listening->liveWorker : nullptr;
    NativeAudioWorker* shadowWorker = listening != nullptr ? listening->shadowWorker : nullptr;
    SilentShadowAudio* silentShadows = listening != nullptr ? listening->silentShadows : nullptr;
    TemplateAudioWorker* templateWorker = listening != nullptr ? listening->templateWorker : nullptr;
    if (liveWorker) liveWorker->closeMailbox();
    if (shadowWorker) shadowWorker->closeMailbox();
    if (silentShadows) silentShadows->closeMailboxes();

    // Whatever the shadows still report belongs to the capture that ends here.
    invalidateShadowComparison();
    shadowConfigured = false;
    shadowWorkerEnabled = false;
    isNativeRoviroListening = false;
    nativeRoviroConfidence.set(std::nullopt);
    collaborators_.hissScrollEmitter->reset();

    std::shared_ptr<CoreAudioInputCapture> capture(std::move(audioCapture_));
    isCapturing = false;

    // The device first, so that no buffer reaches a worker being stopped.
    auto blocking = [capture, liveWorker, shadowWorker, silentShadows, templateWorker, waitForWrites = !deferred] {
        if (capture) capture->stop();
        if (liveWorker) liveWorker->stop();
        if (shadowWorker) shadowWorker->stop();
        if (silentShadows) silentShadows->stopAll();
        if (templateWorker) templateWorker->stop(waitForWrites);
    };
    if (deferred) return blocking;
    blocking();
    return nullptr;
}

void BurlixController::finishShutdownCaptures() {
    // Clip completions already handed over finish their disagreements first.
    shadowCompletions->drain();
    // Cards of held sounds still waiting for their release are offered now, confirmed as heard:
    // the release will not come any more.
    const RoviroSoundMap<PendingHeldCard> held = std::exchange(pendingHeldCards, {});
    for (const auto& [sound, card] : held) {
        offerFalsePositive(sound.rawValue(), card.at, card.confidence, std::nullopt, "true_positive", card.note,
                           std::nullopt, std::nullopt, std::nullopt, {});
    }
}

std::vector<PersistenceFlush::Job> BurlixController::shutdown(bool synchronouslyForTests) {
    if (isShuttingDown) return shutdownJobs;
    // Lone calls whose extended end has passed ask for their audio now, before capture stops.
    HorseSingleExtended::prepareForShutdown();
    ListeningServices* listening = collaborators_.listening;

    modesBeforeShutdown = ModesBeforeShutdown{*isEnabled, *isRoviroEnabled, *isHissEnabled, *isHissScrollEnabled};
    lidMicTimer.reset();
    if (listening != nullptr && listening->lidMicBadge != nullptr) listening->lidMicBadge->show(std::nullopt);
    // A catalogue change, a recovered slot or loaded scoreboards must not reload what is stopping.
    modelCatalogSubscription_.reset();
    modelRecoverySubscription_.reset();
    scoreboardRecoverySubscription_.reset();
    stopHeldSoundCue();
    isShuttingDown = true;
    // Held component actions never run after the stop, and no claim outlives it.
    deferredCompoundActions.clear();
    compoundActionRouter.completed.clear();

    CatchUpStackSwitch& stack = *collaborators_.catchUpStack;
    if (stack.isShown()) {
        stack.setShown(false);
        stack.hidePanel();
    }
    if (listening != nullptr && listening->eventBridge != nullptr) {
        // Roviro pops stop acting at once; pops the computer makes itself still may.
        listening->eventBridge->setSuppressionHook([](PopEventSource source, double) -> std::optional<PopSuppression> {
            if (source == PopEventSource::roviro) return PopSuppression::of(PopSuppression::Kind::sourcePolicy);
            return std::nullopt;
        });
    }
    collaborators_.roviroContextGuard->stop();
    if (microphoneChangeTask_) {
        MainActor::executor()->cancel(*microphoneChangeTask_);
        microphoneChangeTask_.reset();
    }
    ++microphoneChangeToken_;
    if (defaultInputDeviceMonitor_) defaultInputDeviceMonitor_->stop();
    if (soundServerMonitor_) soundServerMonitor_->stop();
    if (hissScrollPreviewTask) {
        MainActor::executor()->cancel(*hissScrollPreviewTask);
        hissScrollPreviewTask.reset();
    }
    collaborators_.previewHissScrollEmitter->reset();
    if (cursorPreviewTask) *cursorPreviewTask = true;
    cursorPreviewTask.reset();
    cursorPreviewTarget.reset();

    std::function<void()> deferredStop = stopCapture(!synchronouslyForTests);

    static NothingToFlush nothing;
    ShutdownStores* stores = listening != nullptr && listening->stores != nullptr ? listening->stores : &nothing;
    TemplateAudioWorker* templateWorker = listening != nullptr ? listening->templateWorker : nullptr;
    std::weak_ptr<BurlixController> weak = weak_from_this();

    // Every task body runs on the main actor once shutdown has returned.
    auto startTask = [](std::function<void(const Task&)> body) {
        Task task = std::make_shared<ShutdownTask>();
        MainActor::async([task, body = std::move(body)] { body(task); });
        return task;
    };

    Task prepare = startTask([templateWorker](const Task& self) {
        if (!templateWorker) return self->finish(true);
        templateWorker->prepareForShutdown([self] { self->finish(true); });
    });
    Task captureStaging = startTask([prepare, stores](const Task& self) {
        prepare->await([self, stores](bool) {
            stores->checkpointCaptureSpool([self](std::int64_t outstanding) { self->finish(outstanding == 0); });
        });
    });
    Task audioClose = startTask([prepare, deferredStop](const Task& self) {
        prepare->await([self, deferredStop](bool) {
            if (!deferredStop) return self->finish(true);
            PersistenceFlush::offMain([deferredStop] { deferredStop(); }, [self] { self->finish(true); });
        });
    });
    Task captures = startTask([audioClose, templateWorker, weak](const Task& self) {
        audioClose->await([self, templateWorker, weak](bool) {
            auto finish = [self, weak] {
                if (auto controller = weak.lock()) controller->finishShutdownCaptures();
                self->finish(true);
            };
            if (!templateWorker) return finish();
            templateWorker->drainShutdownWrites(finish);
        });
    });
    Task micClose = startTask([stores](const Task& self) { stores->stopMicSiblings([self] { self->finish(true); }); });
    Task micSiblings = startTask([micClose, captures, stores](const Task& self) {
        awaitInOrder({micClose, captures}, [self, stores] { stores->flushMicSiblingWrites([self] { self->finish(true); }); });
    });
    Task detectionHistory = startTask([captures, stores](const Task& self) {
        stores->flushDetectionHistory([self, captures, stores] {
            captures->await([self, stores](bool) { stores->flushDetectionHistory([self] { self->finish(true); }); });
        });
    });
    Task shadowMetadata = startTask([captures, stores](const Task& self) {
        captures->await([self, stores](bool) { stores->drainShadowMetadata([self] { self->finish(true); }); });
    });
    Task verdicts = startTask([captures, shadowMetadata, micSiblings, stores](const Task& self) {
        awaitInOrder({captures, shadowMetadata, micSiblings},
                     [self, stores] { stores->flushVerdicts([self] { self->finish(true); }); });
    });
    Task scoreboards = startTask([captures, stores](const Task& self) {
        stores->flushScoreboards([self, captures, stores](bool) {
            captures->await([self, stores](bool) { stores->flushScoreboards([self](bool saved) { self->finish(saved); }); });
        });
    });
    Task shadowDayLog = startTask([captures, stores](const Task& self) {
        captures->await([self, stores](bool) { stores->saveShadowDayLog([self] { self->finish(true); }); });
    });
    Task reviewStack = startTask([captures, stores](const Task& self) {
        captures->await([self, stores](bool) { stores->checkpointJournal([self] { self->finish(true); }); });
    });
    Task partnerHistory = startTask([captures, stores](const Task& self) {
        captures->await([self, stores](bool) { stores->drainPartnerHistory([self] { self->finish(true); }); });
    });
    Task clipMetadataRecovery = startTask(
        [stores](const Task& self) { stores->stopClipMetadataWatcher([self] { self->finish(true); }); });
    Task clipTagHistory =
        startTask([captures, detectionHistory, shadowMetadata, verdicts, clipMetadataRecovery, micSiblings,
                   stores](const Task& self) {
            awaitInOrder({captures, detectionHistory, shadowMetadata, verdicts, clipMetadataRecovery, micSiblings},
                         [self, stores] { stores->drainClipTagHistory([self] { self->finish(true); }); });
        });
    Task flacMetadata = startTask([clipTagHistory, stores](const Task& self) {
        clipTagHistory->await(
            [self, stores](bool) { stores->flushClipMetadata([self](bool persisted) { self->finish(persisted); }); });
    });

    const std::vector<std::pair<std::string, Task>> named{
        {"capture-staging", captureStaging},
        {"audio-close", audioClose},
        {"captures", captures},
        {"mic-close", micClose},
        {"mic-siblings", micSiblings},
        {"detection-history", detectionHistory},
        {"shadow-metadata", shadowMetadata},
        {"verdicts", verdicts},
        {"scoreboards", scoreboards},
        {"shadow-day-log", shadowDayLog},
        {"review-stack", reviewStack},
        {"partner-history", partnerHistory},
        {"clip-metadata-recovery", clipMetadataRecovery},
        {"clip-tag-history", clipTagHistory},
        {"FLAC-metadata", flacMetadata},
    };
    shutdownJobs.clear();
    for (const auto& [name, task] : named) {
        shutdownJobs.push_back(PersistenceFlush::Job{
            name, [task](PersistenceFlush::Completion done) { task->await([done](bool result) { done(result); }); }});
    }

    // The stopped state, in the order the pages expect it.
    isEnabled.set(false);
    syncSpeechFramesPower();
    isRoviroEnabled.set(false);
    collaborators_.popSourcePolicy->setRoviroEnabled(false);
    nativeRoviroConfidence.set(std::nullopt);
    nativeRoviroStatus.set("Native Roviro disabled");
    isHissEnabled.set(false);
    isHissScrollEnabled.set(false);
    isListening.set(false);
    status.set("Bridge stopped");

    if (listening != nullptr && listening->eventSocket != nullptr) listening->eventSocket->stop();
    hasStarted = false;
    return shutdownJobs;
}

}  // namespace burlix
