// Template pop intake: a pop of the template (Korvath) recogniser, from the template worker's
// queue to a click, a clip, a trigger-log record and the controller's counters. The click is
// decided off the main actor: on the template worker's queue, or in the native model's veto
// answer on the live native worker's queue when a veto threshold is set. Only registration,
// published state and the review card wait for the main actor.
#include <cmath>
#include <memory>
#include <utility>

#include "Burlix/controller/BurlixController.h"
#include "Burlix/controller/BurlixControllerIntake.h"
#include "Burlix/audio/PlaybackGuard.h"
#include "BurlixCore/sound/CaptureNameAdmission.h"
#include "Platform/Dispatch.h"

namespace burlix {

namespace {

using TemplateWiring = std::shared_ptr<const Intake::TemplatePopWiring>;

constexpr const char* korvathModel = "korvath";
constexpr std::size_t recentSignalLimit = 12;

struct TemplatePop {
    PopDetection detection;
    double at = 0;
    std::optional<RecognizerTimingPair> pair;
};

std::string ticketReason(const std::optional<std::string>& veto, const PopEventResult& result) {
    if (veto) return *veto;
    switch (result.kind) {
    case PopEventResult::Kind::sequenceProgress:
        return "pop sequence progress";
    case PopEventResult::Kind::clicked:
        return "awaiting pop card policy";
    case PopEventResult::Kind::suppressed:
        return "pop suppressed";
    case PopEventResult::Kind::clickFailed:
        return "click failed";
    }
    return "pop suppressed";
}

// The record a template pop hands to the trigger log; the intake never writes it to the
// detection history itself.
DetectionRecordFields triggerRecord(const Uuid& id, const TemplatePop& pop, std::chrono::system_clock::time_point date,
                                    const PopEventResult& result, const std::optional<std::string>& veto,
                                    const SavedPop* clip) {
    DetectionRecordFields record;
    record.detectionID = id;
    record.sound = "pop";
    record.detectedAt = date;
    record.confidence = 0;
    record.power = static_cast<float>(std::pow(10.0, pop.detection.powerDBFS / 20.0) * 32768.0);
    record.model = korvathModel;
    record.outcome = result.kind == PopEventResult::Kind::clicked ? "accepted" : "suppressed";
    record.reason = veto;
    if (clip != nullptr) record.clipPath = clip->audioURL.string();
    return record;
}

// The trigger log has its own queue: the record is handed over from the main queue, never
// waited for.
void sendToTriggerLog(const TemplateWiring& wiring, DetectionRecordFields record) {
    if (wiring->journal == nullptr) return;
    MainActor::async([journal = wiring->journal, record = std::move(record)]() mutable {
        journal->sendToTriggerLog(std::move(record));
    });
}

// GCC 12 follows the clip request's optional model name into libstdc++'s string assignment and
// takes the freshly made request for uninitialised ("may be used uninitialized"); every member
// has its initialiser. Silenced here only, around the one function where it arises.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// Stage 2: decides the click, opens the ticket, asks for the clip.
void decide(const TemplateWiring& wiring, const TemplatePop& pop, const std::optional<std::string>& veto) {
    const Clock& clock = *wiring->clock;
    const std::string admitted = CaptureNameAdmission::modelOutput(korvathModel);
    std::shared_ptr<IntakeTicket> ticket = wiring->tickets->open(admitted, admitted);
    ClipRequest request;
    request.source = PopEventSource::native;
    request.distance = pop.detection.distance;
    request.powerDBFS = pop.detection.powerDBFS;
    request.model = korvathModel;
    request.modelName = korvathModel;
    request.detectionID = ticket->id();
    request.triggerUptime = pop.at;
    request.awaitsRoviro = true;
    if (pop.pair) request.pairedRoviro = PairedRoviroInfo{};

    PopEventResult result = PopEventResult::suppressed();
    if (!veto && !(wiring->echo && wiring->echo("pop", pop.at))) {
        // As for the native recogniser's pops: the capture's first record before the click.
        auto outcome = wiring->eventBridge->submitAcceptedPop(PopEventSource::native, pop.at, std::nullopt, std::nullopt,
                                                              pop.detection.powerDBFS, std::nullopt, std::nullopt,
                                                              [&] { (void)wiring->worker->recordAtOnce(request); });
        if (outcome.runawayHandler) outcome.runawayHandler(PopEventSource::native, pop.at);
        result = outcome.submission.result;
    }

    ticket->disposition(false, ticketReason(veto, result));
    const auto date = Intake::wallDate(pop.at, clock);

    if (result.kind == PopEventResult::Kind::suppressed && !veto) {
        // Suppressed (an echo included): no clip, the record goes out at once.
        ticket->complete(nullptr);
        sendToTriggerLog(wiring, triggerRecord(ticket->id(), pop, date, result, veto, nullptr));
    } else {
        request.onCompletion = [wiring, ticket, pop, date, result, veto](const SavedPop* clip) {
            ticket->complete(clip);
            sendToTriggerLog(wiring, triggerRecord(ticket->id(), pop, date, result, veto, clip));
        };
        wiring->worker->capture(std::move(request));

        if (wiring->comparisons) {
            wiring->comparisons->enter();
            MainActor::async([wiring, id = ticket->id(), date, at = pop.at] {
                if (auto controller = wiring->controller.lock()) {
                    wiring->comparisons->record(id, date, at, controller->roviroMissState());
                }
                // Always lowered, so a shutdown waiting on the admissions is never left waiting.
                wiring->comparisons->leave();
            });
        }
    }

    MainActor::async([controller = wiring->controller, hop = TemplatePopHop{ticket, pop.at, pop.detection.distance,
                                                                            pop.detection.powerDBFS, result, pop.pair}] {
        if (auto strong = controller.lock()) strong->takeTemplatePop(hop);
    });
}
#pragma GCC diagnostic pop

// Stage 1, on the template worker's queue.
void intake(const TemplateWiring& wiring, const PopDetection& detection, std::optional<double> triggerUptime) {
    const Clock& clock = *wiring->clock;
    if (PlaybackGuard::snapshot().isPlaying(clock.uptime())) return;
    TemplatePop pop{detection, 0, std::nullopt};
    if (triggerUptime) {
        // A time that is not finite can be neither placed nor cut: the pop leaves nothing.
        if (!std::isfinite(*triggerUptime)) return;
        if (PlaybackGuard::snapshot().isPlaying(*triggerUptime)) return;
        pop.at = *triggerUptime;
    } else {
        pop.at = clock.uptime();
    }
    pop.pair = wiring->timingTracker->submit(PopEventSource::native, pop.at);

    if (!wiring->veto) {
        decide(wiring, pop, std::nullopt);
        return;
    }
    wiring->veto(pop.at, detection.roviroVetoThreshold,
                 [wiring, pop](std::optional<std::string> veto) { decide(wiring, pop, veto); });
}

}  // namespace

TemplatePopCallback Intake::makeTemplatePopIntake(TemplatePopWiring wiring) {
    auto shared = std::make_shared<const TemplatePopWiring>(std::move(wiring));
    return [shared](const PopDetection& detection, std::optional<double> triggerUptime) {
        intake(shared, detection, triggerUptime);
    };
}

// Stage 5, on the main actor: registration, counters, the ripple and the review card.
void BurlixController::takeTemplatePop(TemplatePopHop hop) {
    registerCapture(hop.ticket, RoviroSound::pop, hop.at);
    if (hop.pair) recognizerTimingSummary.set(recognizerTimingSummary->adding(*hop.pair));
    if (hop.result.kind != PopEventResult::Kind::suppressed) detectionCount.set(*detectionCount + 1);
    lastDistance.set(hop.distance);
    lastPowerDBFS.set(hop.powerDBFS);
    const PopVisualizationSignal signal{hop.powerDBFS, hop.distance};
    std::vector<PopVisualizationSignal> signals = *recentSignals;
    signals.push_back(signal);
    if (signals.size() > recentSignalLimit) signals.erase(signals.begin(), signals.end() - recentSignalLimit);
    recentSignals.set(std::move(signals));

    if (hop.result.kind == PopEventResult::Kind::clicked) {
        if (intakeServices) intakeServices->showPopVisualization(PopEventSource::native, signal);
        offerFalsePositive("pop", hop.at, std::nullopt, korvathModel, "true_positive", std::nullopt, std::nullopt,
                           std::nullopt, std::nullopt, {});
    } else if (hop.result.kind == PopEventResult::Kind::clickFailed) {
        status.set(std::string(ControllerPermissions::cannotClick));
    }
}

}  // namespace burlix
