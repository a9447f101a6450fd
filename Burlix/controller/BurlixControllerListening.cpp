// Listening: the one-time start, the (re)start of the microphone capture with every recogniser
// callback wired, the audio closure that hands each buffer to every receiver, the native
// worker's status, the pop suppression hook and the event socket's bridged pops.
#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <utility>

#include "Burlix/audio/CoreAudioInputCapture.h"
#include "Burlix/audio/InputDeviceDescription.h"
#include "Burlix/audio/InputDeviceMonitors.h"
#include "Burlix/clips/MicSiblingRecorder.h"
#include "Burlix/audio/NativeRoviroProcessingWorker.h"
#include "Burlix/audio/QuietBufferHold.h"
#include "Burlix/controller/BurlixController.h"
#include "Burlix/controller/ListeningPorts.h"
#include "Burlix/controller/BurlixControllerLogs.h"
#include "Burlix/guards/RoviroContextState.h"
#include "Burlix/popgate/PopEventBridge.h"
#include "Burlix/popgate/PopEventSocketServer.h"
#include "BurlixCore/library/TrainedRoviroModel.h"
#include "BurlixCore/sound/CaptureNameAdmission.h"
#include "Platform/Bundle.h"
#include "Platform/Dispatch.h"
#include "Platform/Log.h"

namespace burlix {

namespace {

std::int64_t requestedFrames(AudioBufferSize size) {
    switch (size) {
        case AudioBufferSize::frames256: return 256;
        case AudioBufferSize::frames512: return 512;
        case AudioBufferSize::frames1024: return 1024;
    }
    return 1024;
}

// The unique identifier of the device a capture opens: the stored one when it is listed, else
// the default input device's; none when there is no default device.
std::optional<std::string> primaryDeviceUID(const std::optional<std::string>& stored, audio::AudioHardware& hardware) {
    if (stored && CoreAudioInputCapture::device(stored, hardware)) return stored;
    auto fallback = CoreAudioInputCapture::defaultInputDevice(hardware);
    if (!fallback || *fallback == audio::unknownDevice) return std::nullopt;
    return describeInputDevice(*fallback, hardware).uid;
}

}  // namespace

std::string inputDisplayName(const std::optional<std::string>& name) {
    if (name && CaptureNameAdmission::displayName(*name)) return *name;
    return "Microphone";
}

void BurlixController::start() {
    ListeningServices* listening = collaborators_.listening;
    if (listening == nullptr) return;
    if (listening->configureEcho) listening->configureEcho(*roviroModel, false);
    hasStarted = true;
    configureEventSuppression();
    // Verdicts left from the last run go on their way before the old cards come back.
    if (listening->restoreReview) listening->restoreReview();

    const bool wantsStack = *falsePositiveBadgeSeconds > 0;
    CatchUpStackSwitch& stack = *collaborators_.catchUpStack;
    if (stack.isShown() != wantsStack) {
        stack.setShown(wantsStack);
        if (wantsStack) {
            stack.presentIfNeeded();
        } else {
            stack.hidePanel();
        }
    }
    stack.setCardSwitches([weak = weak_from_this()](const std::string& sound) {
        const auto controller = weak.lock();
        return controller ? controller->cardSwitches(sound) : std::vector<CardSwitch>{};
    });
    if (DetectionCues* cues = collaborators_.detection.cues) cues->showSpeechLight(*showsSpeechLight);
    const bool hissLight = *isHissEnabled && *isHissExtendEnabled;
    collaborators_.hissLight->setEnabled(hissLight);
    if (!hissLight) collaborators_.hissLight->hide();
    // The guard watches again after a quit that was called off; every voice-activity report
    // reaches the live monitor, shown or not, so that its state is current when it opens.
    std::weak_ptr<BurlixController> weak = weak_from_this();
    collaborators_.roviroContextGuard->start(
        [weak](const QuennivarSpeechObservation& observation) {
            MainActor::async([weak, observation] {
                if (auto controller = weak.lock()) controller->liveSounds.updateSpeech(observation);
            });
        },
        [weak](const std::string& text) {
            if (auto controller = weak.lock()) controller->guardStatus().text.set(text);
        });

    startEventBridge();

    if (listening->hardware != nullptr) {
        if (!defaultInputDeviceMonitor_) {
            defaultInputDeviceMonitor_ =
                std::make_unique<DefaultInputDeviceMonitor>(*listening->hardware, listening->monitorQueue);
        }
        // A monitor that cannot start is not reported: the watchdog still recovers lost audio.
        (void)defaultInputDeviceMonitor_->start([weak] {
            MainActor::async([weak] {
                if (auto controller = weak.lock()) controller->defaultInputDeviceChanged();
            });
        });
        if (!soundServerMonitor_) {
            soundServerMonitor_ = std::make_unique<SoundServerMonitor>(*listening->hardware, listening->monitorQueue);
        }
        // Nor is this one: without it a server's restart is found by the watchdog, seconds later.
        (void)soundServerMonitor_->start([weak] {
            MainActor::async([weak] {
                if (auto controller = weak.lock()) controller->soundServerConnectionChanged();
            });
        });
    }
    startAudioCapture();
    startLidMicCheck();
}

void BurlixController::startCapture() {
    ListeningServices* listening = collaborators_.listening;
    if (listening == nullptr || listening->hardware == nullptr) return;
    syncSpeechFramesPower();
    (void)stopCapture(false);
    startCaptureWatchdog();

    // A sibling capture of the device to be opened lets go of it first.
    if (listening->micSiblings) listening->micSiblings->release(primaryDeviceUID(*inputDeviceUID, *listening->hardware));
    auto opened = CoreAudioInputCapture::open(requestedFrames(*audioBufferSize), *inputDeviceUID, *listening->hardware);
    if (!opened) {
        audioCaptureFailed(opened.error().description());
        return;
    }
    std::unique_ptr<CoreAudioInputCapture> capture = std::move(*opened);
    audioCallbackTelemetry_->captureStarted();

    const InputDevice device = describeInputDevice(capture->deviceID(), *listening->hardware);
    currentInputRawName = device.name;
    currentInputName.set(inputDisplayName(device.name));

    syncPowerScale();
    syncRoomRelativeDip();
    if (listening->liveWorker) listening->liveWorker->setPartnerLookback(*partnerLookbackSettings);

    actualAudioCallbackFrames.set(capture->actualBufferFrameCount());
    audioInputSampleRate.set(capture->sampleRate());
    clearHissTelemetry();
    hissExtendLastFrameIndex.reset();

    CaptureWiring wiring;
    wiring.controller = weak_from_this();
    wiring.generation = audioCaptureGeneration;
    wiring.liveModelName = TrainedRoviroModel::specificName(std::string(burlix::rawValue(*roviroModel)));
    wiring.templateWorker = listening->templateWorker;
    wiring.liveWorker = listening->liveWorker;
    wiring.eventBridge = listening->eventBridge;
    wiring.popSourcePolicy = listening->popSourcePolicy;
    wiring.intake = listening->intake;

    if (listening->templateWorker) {
        TemplateAudioWorker::Configuration configuration;
        configuration.inputSampleRate = capture->sampleRate();
        configuration.settings = *settings;
        configuration.nativeDetectionEnabled = *isEnabled;
        configuration.hissSettings = *hissSettings;
        configuration.hissDetectionEnabled = *isHissEnabled;
        configuration.inputDevice = device;
        configuration.callbacks = templateIntakeCallbacks(wiring);
        listening->templateWorker->configure(std::move(configuration));
    }
    refreshLiveCompounds(true);

    if (listening->liveWorker) {
        NativeRoviroProcessingWorker::Configuration configuration;
        configuration.inputSampleRate = capture->sampleRate();
        configuration.settings = *nativeRoviroSettings;
        configuration.enabled = needsNativeRoviroModel();
        configuration.modelChoice = *roviroModel;
        // The settings in force, not the stored ones: a fresh store holds no entry for the pop,
        // and only the settings in force carry the "Speaking" guard's hold on the model's speech.
        configuration.soundSettings = activeRoviroSoundSettings();
        configuration.cluckEnabled = isRecognizing(RoviroSound::cluck);
        configuration.cluckVisualizationEnabled = roviroSoundVisibleForPlot == RoviroSound::cluck;
        configuration.soundVisualization = roviroSoundVisibleForPlot;
        configuration.liveMonitoringEnabled = liveFramesWanted;
        configuration.callbacks = nativeIntakeCallbacks(wiring);
        // The worker's status reaches the main actor only for this capture and the live model.
        std::weak_ptr<BurlixController> weak = weak_from_this();
        const std::int64_t generation = audioCaptureGeneration;
        configuration.callbacks.onStatus = [weak, generation](const NativeRoviroWorkerStatus& status,
                                                              RoviroModelChoice choice) {
            MainActor::async([weak, generation, status, choice] {
                auto controller = weak.lock();
                if (!controller || controller->audioCaptureGeneration != generation) return;
                if (*controller->roviroModel != choice) return;
                controller->applyNativeRoviroStatus(status);
            });
        };
        listening->liveWorker->configure(std::move(configuration));
    }

    // The audio closure runs on the device's I/O thread: it stamps the telemetry and hands the
    // buffer on, waking the workers only for buffers that need them soon; it reaches the main
    // actor only when the buffer size or rate changed.
    std::weak_ptr<BurlixController> weak = weak_from_this();
    auto onSamples = [weak, telemetry = audioCallbackTelemetry_, clock = uptimeClock_,
                      quietHold = std::make_shared<QuietBufferHold>(powerScaleSent),
                      templateWorker = listening->templateWorker, liveWorker = listening->liveWorker,
                      shadowWorker = listening->shadowWorker, silentShadows = listening->silentShadows](
                         std::span<const float> buffer, std::int64_t frameCount, double sampleRate, double capturedAt) {
        (void)clock;  // held for the telemetry, which reads it
        if (weak.expired()) return;
        if (auto observed = telemetry->observe(frameCount, sampleRate)) {
            MainActor::async([weak, observed = *observed] {
                auto controller = weak.lock();
                if (!controller) return;
                controller->actualAudioCallbackFrames.set(observed.frameCount);
                controller->audioInputSampleRate.set(observed.sampleRate);
            });
        }
        if (templateWorker) templateWorker->process(buffer, capturedAt);
        if (liveWorker) liveWorker->process(buffer, capturedAt);
        if (shadowWorker) shadowWorker->process(buffer, capturedAt);
        if (silentShadows) silentShadows->process(buffer, capturedAt);
        quietHold->decide(buffer, sampleRate);
    };

    if (auto started = capture->startLending(std::move(onSamples)); !started) {
        capture->stop();
        if (listening->liveWorker) listening->liveWorker->stop();
        if (listening->shadowWorker) listening->shadowWorker->stop();
        if (listening->silentShadows) {
            listening->silentShadows->closeMailboxes();
            listening->silentShadows->stopAll();
        }
        if (listening->templateWorker) listening->templateWorker->stop(true);
        audioCaptureFailed(started.error().description());
        return;
    }

    const double sampleRate = capture->sampleRate();
    const audio::DeviceID deviceID = capture->deviceID();
    audioCapture_ = std::move(capture);
    isCapturing = true;
    configureShadow(sampleRate);
    if (!inputFormatMonitor_) {
        inputFormatMonitor_ = std::make_unique<InputFormatMonitor>(*listening->hardware, listening->monitorQueue);
    }
    inputFormatMonitor_->start(deviceID, [weak] {
        MainActor::async([weak] {
            if (auto controller = weak.lock()) controller->scheduleCaptureReconcile();
        });
    });
    isListening.set(true);
    updateMicSiblings();
    updateStatus();
}

void BurlixController::applyNativeRoviroStatus(const NativeRoviroWorkerStatus& status) {
    using Kind = NativeRoviroWorkerStatus::Kind;
    // The speech gate keeps the model running even when no sound needs it.
    const bool nativeUse = needsNativeRoviroModel() || (*roviroGateEnabled && *roviroGateSubscribed);
    if (status.kind == Kind::listening) {
        if (!nativeUse) return;
        isNativeRoviroListening = true;
        isNativeRoviroUnavailable = false;
        collaborators_.popSourcePolicy->setRoviroEnabled(*isRoviroEnabled);
        nativeRoviroStatus.set("Native Roviro listening — works while Talon is muted");
        const RoviroSoundSettings cluck = settingsFor(RoviroSound::cluck);
        roviroModelLog().notice(fmt::format("Listening model={} popConfidence={:f} cluckConfidence={:f} cluckPower={:f}",
                                    burlix::rawValue(*roviroModel), nativeRoviroSettings->popProbabilityThreshold,
                                    cluck.confidence, cluck.power));
        promptForNativeRoviroClickPermissionIfNeeded();
        updateStatus();
        return;
    }

    // Whatever the live views showed belonged to the model as it was.
    liveSounds.clear();
    speechPower.pause();
    resetSoundSequences();
    switch (status.kind) {
        case Kind::unavailable:
            if (!needsNativeRoviroModel()) return;
            stopHeldSoundCue();
            isNativeRoviroListening = false;
            isNativeRoviroUnavailable = true;
            nativeRoviroConfidence.set(std::nullopt);
            isRoviroEnabled.set(false);
            collaborators_.popSourcePolicy->setRoviroEnabled(false);
            nativeRoviroStatus.set("Roviro model unavailable: " + status.text);
            updateStatus();
            return;
        case Kind::modelRecovered:
            updateStatus();
            return;
        case Kind::loading:
            if (!nativeUse) return;
            isNativeRoviroListening = false;
            nativeRoviroConfidence.set(std::nullopt);
            nativeRoviroStatus.set("Loading personalized Roviro model…");
            updateStatus();
            return;
        case Kind::audioGap:
            stopHeldSoundCue();
            // A gap interrupts every held sound the model is recognising.
            for (const RoviroSound& sound : ModelChoice::sounds(*roviroModel)) {
                if (!sound.isContinuous() || !isRecognizing(sound)) continue;
                CluckHistory& history = roviroSoundHistory(sound);
                history.audioGapCount.set(*history.audioGapCount + 1);
            }
            roviroModelLog().notice("Audio input gap; preserving gesture latches until an observed release");
            updateStatus();
            return;
        case Kind::disabled:
            if (nativeUse) return;
            isNativeRoviroListening = false;
            isNativeRoviroUnavailable = false;
            nativeRoviroConfidence.set(std::nullopt);
            nativeRoviroStatus.set("Native Roviro disabled");
            updateStatus();
            return;
        case Kind::listening:
            return;
    }
}

void BurlixController::configureEventSuppression() {
    ListeningServices* listening = collaborators_.listening;
    if (listening == nullptr || listening->eventBridge == nullptr || listening->popSourcePolicy == nullptr) return;
    // The hook runs on whichever thread submits the pop: it holds the policy and the recorder's
    // check, never the controller.
    PopSourcePolicy* policy = listening->popSourcePolicy;
    auto isRecording = listening->isRecording;
    auto context = listening->contextSuppression;
    listening->eventBridge->setSuppressionHook(
        [policy, isRecording, context](PopEventSource source, double detectedAt) -> std::optional<PopSuppression> {
            if (!policy->shouldAct(source)) return PopSuppression::of(PopSuppression::Kind::sourcePolicy);
            if (isRecording && isRecording(detectedAt)) return PopSuppression::of(PopSuppression::Kind::recorder);
            if (context) return context(source, detectedAt);
            return std::nullopt;
        });
}

void BurlixController::startEventBridge() {
    ListeningServices* listening = collaborators_.listening;
    if (listening == nullptr || listening->eventSocket == nullptr || listening->eventBridge == nullptr) return;
    std::weak_ptr<BurlixController> weak = weak_from_this();
    PopEventBridge* bridge = listening->eventBridge;
    PopSourcePolicy* policy = listening->popSourcePolicy;
    TemplateAudioWorker* templateWorker = listening->templateWorker;
    auto isPlayingBack = listening->isPlayingBack;
    auto isRecording = listening->isRecording;
    auto echoIgnoresPop = listening->echoIgnoresPop;
    auto clock = collaborators_.uptime;
    const CaptureIntake* intake = listening->intake;
    // The tracker the template pops report to, so that a pop Roviro announces pairs with the
    // template recogniser's report of the same pop; without an intake, one of the socket's own.
    std::shared_ptr<RecognizerTimingTracker> tracker = intake != nullptr && intake->timingTracker
                                                           ? intake->timingTracker
                                                           : std::make_shared<RecognizerTimingTracker>(0.125, 0.05);
    std::shared_ptr<IntakeTickets> tickets = intake != nullptr ? intake->tickets : nullptr;
    DetectionJournalPort* journal = intake != nullptr ? intake->journal : nullptr;
    // Runs on the socket's queue for every announced pop. Only the last step needs the controller.
    listening->eventSocket->start([=](PopEventSource source) {
        const double t = clock();
        if (isPlayingBack && isPlayingBack(t)) return;
        const std::optional<RecognizerTimingPair> pair = tracker->submit(source, t);
        if (source == PopEventSource::roviro && pair && templateWorker) {
            templateWorker->pairCaptureWithRoviro(pair->korvathDetectedAt);
        }
        const bool submitted =
            (policy == nullptr || policy->shouldAct(source)) && !(isRecording && isRecording(t));
        PopEventResult result = PopEventResult::suppressed();
        if (submitted) {
            const auto now = std::chrono::system_clock::now();
            TemplateAudioWorker::BridgedPop pop;
            pop.source = source;
            pop.triggerUptime = t;
            pop.detectedAt = now + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                       std::chrono::duration<double>(t - clock()));
            pop.modelName = CaptureNameAdmission::modelOutput(burlix::rawValue(source));
            // The clip's ticket, opened once, before the pop's first record names its detection.
            std::shared_ptr<IntakeTicket> ticket;
            const auto openTicket = [&] {
                if (ticket || !tickets) return;
                ticket = tickets->open(std::nullopt, pop.modelName);
                pop.detectionID = ticket->id();
            };
            if (echoIgnoresPop && echoIgnoresPop(t)) {
                result = PopEventResult::suppressed();
            } else {
                // As for the recognisers' own pops: a pop that clicks has its capture's first
                // record (the audio heard so far) in the spool before the click is posted, so that
                // a kill right after the click still leaves its clip.
                auto outcome = bridge->submitAcceptedPop(source, t, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                                         std::nullopt, [&] {
                                                             if (!templateWorker) return;
                                                             openTicket();
                                                             (void)templateWorker->recordBridgedPop(pop);
                                                         });
                if (outcome.runawayHandler) outcome.runawayHandler(source, t);
                result = outcome.submission.result;
            }
            if (!(result == PopEventResult::suppressed()) && templateWorker) {
                openTicket();
                if (ticket) ticket->disposition(false, "bridged detection (no verdict card)");
                const auto date = pop.detectedAt;
                templateWorker->captureBridgedPop(
                    std::move(pop), [ticket, journal, source, date, result](const SavedPop* clip) {
                        if (!ticket) return;
                        ticket->complete(clip);
                        if (journal == nullptr) return;
                        DetectionRecordFields record;
                        record.detectionID = ticket->id();
                        record.sound = "pop";
                        record.detectedAt = date;
                        record.model = std::string(burlix::rawValue(source));
                        record.outcome = result == PopEventResult::clicked() ? "accepted" : "suppressed";
                        if (clip != nullptr) record.clipPath = clip->audioURL.string();
                        // The trigger log is handed its record from the main queue, never waited for.
                        MainActor::async([journal, record = std::move(record)]() mutable {
                            journal->sendToTriggerLog(std::move(record));
                        });
                    });
            }
        }
        MainActor::async([weak, source, pair, result, submitted] {
            auto owner = weak.lock();
            if (!owner) return;
            if (source == PopEventSource::roviro && *owner->isPopRunawayStopped) return;
            if (pair) owner->recognizerTimingSummary.set(owner->recognizerTimingSummary->adding(*pair));
            if (!submitted) return;
            if (result == PopEventResult::clicked()) {
                if (owner->intakeServices) owner->intakeServices->showPopVisualization(source, std::nullopt);
            } else if (result == PopEventResult::clickFailed()) {
                owner->status.set(std::string(ControllerPermissions::cannotClick));
            }
        });
    });
}

}  // namespace burlix
