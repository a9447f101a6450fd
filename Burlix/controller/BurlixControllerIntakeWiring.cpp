// The recogniser intake of one capture, made when the capture starts from the session's shared
// intake services and the capture's own values (controller, generation, live model name).
#include "Burlix/controller/BurlixController.h"
#include "Burlix/controller/BurlixControllerIntake.h"
#include "Burlix/controller/ListeningPorts.h"
#include "Burlix/clips/SpeechDropoutCapture.h"
#include "Burlix/clips/SpeechDropoutMarks.h"
#include "Burlix/review/RejectionCaptureThrottle.h"
#include "Platform/UserDefaults.h"

namespace burlix {

TemplateAudioWorker::Callbacks templateIntakeCallbacks(const CaptureWiring& wiring) {
    TemplateAudioWorker::Callbacks callbacks;
    // Hiss frames need no intake services: they drive the controller's own hiss handling.
    if (auto controller = wiring.controller.lock()) {
        callbacks.onHissFrame = Intake::makeHissFrameIntake(wiring.controller, wiring.generation,
                                                            controller->hissFrameHandling(), &controller->uptimeClock(),
                                                            &controller->recorderActivity());
    }
    const CaptureIntake* intake = wiring.intake;
    if (intake == nullptr || !intake->clipRequests || !intake->tickets) return callbacks;

    Intake::TemplatePopWiring pops;
    pops.controller = wiring.controller;
    pops.timingTracker = intake->timingTracker;
    pops.eventBridge = intake->eventBridge;
    pops.echo = intake->echo;
    pops.veto = intake->veto;
    pops.worker = intake->clipRequests;
    pops.tickets = intake->tickets;
    pops.journal = intake->journal;
    pops.comparisons = intake->comparisons;
    callbacks.onDetection = Intake::makeTemplatePopIntake(std::move(pops));
    callbacks.onSaved = Intake::makeSavedClipIntake(wiring.controller, intake->transcribe);
    return callbacks;
}

NativeRoviroProcessingWorker::Callbacks nativeIntakeCallbacks(const CaptureWiring& wiring) {
    NativeRoviroProcessingWorker::Callbacks callbacks;
    // The native worker needs a detection handler to run, even one that hands nothing on.
    callbacks.onDetection = [](const RoviroDetection&, double, RoviroModelChoice) {};
    const CaptureIntake* intake = wiring.intake;
    if (intake == nullptr || !intake->clipRequests || !intake->tickets || !intake->barrier) return callbacks;

    // One set of dropout marks per capture, shared by the detection, near-miss and dropout
    // callbacks: a restart forgets the detections of the capture before.
    const auto marks = intake->dropoutJournal ? SpeechDropoutMarks::journalled(*intake->dropoutJournal)
                                              : std::make_shared<SpeechDropoutMarks>();

    Intake::NativeDetectionWiring detections;
    detections.liveModelName = wiring.liveModelName;
    detections.marks = marks;
    detections.controller = wiring.controller;
    detections.popSourcePolicy = intake->popSourcePolicy;
    detections.timingTracker = intake->timingTracker;
    if (auto controller = wiring.controller.lock()) {
        // The live settings as the controller last published them, read under their own lock.
        detections.recognitionSettings = [snapshot = controller->roviroDiagnosticsSettings] { return snapshot->settings(); };
        detections.popBlockedCaptures = controller->popBlockedCaptures;
        detections.shadowCompletions = controller->shadowCompletions;
        // The controller's own set, which it refills whenever the sound settings change: the
        // captures of a counted sequence are held back for its one clip.
        detections.sequenceClipSounds = controller->sequenceClipSounds;
    }
    detections.eventBridge = intake->eventBridge;
    detections.echo = intake->echo;
    detections.worker = intake->clipRequests;
    detections.barrier = intake->barrier;
    detections.tickets = intake->tickets;
    detections.generation = wiring.generation;
    callbacks.onDetection = Intake::makeNativeDetectionIntake(std::move(detections));

    // The other reports: the live views' frames, candidates, samples, blocked and dropout
    // captures, activity, blocker spans and partner reports. The rejection throttle is made
    // fresh for every capture, so a restart forgets the last rejected captures.
    Intake::NativeReportsWiring reports;
    reports.controller = wiring.controller;
    reports.generation = wiring.generation;
    reports.worker = intake->clipRequests;
    reports.liveModelName = wiring.liveModelName;
    reports.marks = marks;
    reports.rejectionThrottle = std::make_shared<RejectionCaptureThrottle>();
    reports.barrier = intake->barrier;
    reports.nameSounds = intake->nameSounds;
    reports.captureSpeechDropout = [] { return SpeechDropoutCapture::isEnabled(); };
    reports.speechDropoutLimit = SpeechDropoutCapture::limit();
    reports.speechDropoutSpacing = [] { return SpeechDropoutCapture::spacingSeconds(UserDefaults::standard()); };
    callbacks.onLiveFrame = Intake::makeLiveFrameIntake(reports);
    callbacks.onRejectedCluck = Intake::makeRejectedCluckIntake(reports);
    callbacks.onSoundCandidate = Intake::makeSoundCandidateIntake(reports);
    callbacks.onBackground = Intake::makeBackgroundIntake(reports);
    callbacks.onQuietHit = Intake::makeQuietHitIntake(reports);
    callbacks.onBlockedNearMiss = Intake::makeBlockedNearMissIntake(reports);
    callbacks.onSpeechDropout = Intake::makeSpeechDropoutIntake(reports);
    callbacks.onSoundActivity = Intake::makeSoundActivityIntake(reports);
    callbacks.onBlockerSpan = Intake::makeBlockerSpanIntake(reports);
    callbacks.onPartnerReport = Intake::makePartnerReportIntake(reports);
    return callbacks;
}

}  // namespace burlix
