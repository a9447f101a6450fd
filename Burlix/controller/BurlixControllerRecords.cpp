// Detection records and on-screen hooks: the log line and the detection-history record (or
// trigger-log event) of every handled detection, the call timer that says how fast a sequence
// was, and the clocks and small helpers the detection road shares.
#include <fmt/format.h>
#include <fmt/printf.h>

#include <cmath>

#include "Burlix/controller/BlockerAges.h"
#include "Burlix/controller/BurlixController.h"
#include "Burlix/controller/BurlixControllerLogs.h"
#include "Platform/Bundle.h"
#include "Platform/Dispatch.h"
#include "Platform/Log.h"

namespace burlix {

namespace {

const Log& callTimerLog() {
    static const Log log(std::string(Bundle::identifier), "callTimer");
    return log;
}

}  // namespace

double BurlixController::currentUptime() const {
    return collaborators_.uptime ? collaborators_.uptime() : Clock::system().uptime();
}

double BurlixController::actionNow() const { return actionClock ? actionClock() : currentUptime(); }

Clock::Date BurlixController::statusNow() const { return statusClock ? statusClock() : Clock::system().now(); }

Clock::Date BurlixController::dateOf(double uptime) const {
    const double offset = uptime - currentUptime();
    // A time that is not finite has no date: it is dated now.
    if (!std::isfinite(offset)) return statusNow();
    return statusNow() + std::chrono::duration_cast<Clock::Date::duration>(std::chrono::duration<double>(offset));
}

void BurlixController::setSoundStatus(const RoviroSound& sound, std::string message, Clock::Date at) {
    RoviroSoundMap<SoundActionStatus> statuses = *roviroSoundStatus;
    statuses.insert_or_assign(sound, SoundActionStatus{std::move(message), at});
    roviroSoundStatus.set(std::move(statuses));
}

CluckHistory& BurlixController::roviroSoundHistory(const RoviroSound& sound) {
    std::shared_ptr<CluckHistory>& history = roviroSoundHistories[sound];
    if (!history) history = std::make_shared<CluckHistory>(counters());
    return *history;
}

void BurlixController::clearRoviroSoundHistory(const RoviroSound& sound, double at) {
    roviroSoundPlotsClearedAt.insert_or_assign(sound, at);
    roviroSoundHistory(sound).clear();
}

RecorderActivity& BurlixController::recorderActivity() const {
    RecorderActivity* recorder = collaborators_.detection.recorder;
    return recorder != nullptr ? *recorder : RecorderActivity::shared();
}

void BurlixController::recordDetection(const std::string& sound, float confidence, float power, double detectedAt,
                                       RoviroModelChoice model, const std::string& outcome,
                                       const std::optional<std::string>& reason, bool history,
                                       const RoviroSoundMap<double>& blockerAges) {
    const DetectionServices& services = collaborators_.detection;
    const std::string reasonText = reason ? " (" + *reason + ")" : std::string();
    std::string since = BlockerAges::text(blockerAges);
    if (since.empty()) since = "-";
    roviroModelLog().notice(fmt::sprintf("Detection sound=%s confidence=%f power=%f outcome=%s since=%s", sound,
                                   double(confidence), double(power), outcome + reasonText, since));

    DetectionRecordFields record;
    record.sound = sound;
    record.detectedAt = dateOf(detectedAt);
    record.confidence = confidence;
    record.power = power;
    record.model = std::string(burlix::rawValue(model));
    record.outcome = outcome;
    record.reason = reason;
    if (services.pointer != nullptr) record.mouseIdleSeconds = services.pointer->idleSeconds(detectedAt);

    if (!history) {
        // Such detections leave no history line; the trigger log still hears of them.
        record.detectionID = Uuid::random();
        if (DetectionJournalPort* journal = services.journal) {
            MainActor::async([journal, record = std::move(record)]() mutable { journal->sendToTriggerLog(std::move(record)); });
        }
        return;
    }
    record.latencySeconds = std::round((currentUptime() - detectedAt) * 1000) / 1000;
    record.shadowModelsRunning = services.shadowModelsRunning ? services.shadowModelsRunning() : 0;
    if (!blockerAges.empty()) {
        std::map<std::string, double> ages;
        for (const auto& [blocker, seconds] : blockerAges) ages.emplace(blocker.rawValue(), seconds);
        record.blockerAges = std::move(ages);
    }
    if (auto ticket = detectionTickets.find(DetectionKey{sound, detectedAt}); ticket != detectionTickets.end()) {
        ticket->second.ticket->record(std::move(record));
        return;
    }
    if (DetectionJournalPort* journal = services.journal) journal->recordHistory(std::move(record));
}

void BurlixController::showCallTimer(const RoviroSound& sound, std::optional<double> span, std::optional<double> miss,
                                     const RoviroSoundSettings& configuration) {
    const double window = configuration.callWindow();
    DetectionCues* cues = collaborators_.detection.cues;
    const CursorCueStyle cue = cursorCue(CursorCueTarget::roviro(sound, configuration.action));
    std::optional<DetectionCues::TimerPlacement> placement;
    if (cue != CursorCueStyle::off) {
        placement = DetectionCues::TimerPlacement::abovePointer;
    } else if (*falsePositiveBadgeSeconds > 0 && configuration.showsCards) {
        placement = DetectionCues::TimerPlacement::besideCard;
    }

    std::string main;
    std::string detail;
    bool success = false;
    if (span) {
        callTimerLog().notice(fmt::sprintf("sound=%s span=%f window=%f completed", sound.rawValue(), *span, window));
        main = callTimeText(*span);
        detail = "of " + callTimeText(window);
        success = true;
    } else if (miss) {
        callTimerLog().notice(fmt::sprintf("sound=%s span=%f window=%f too-slow", sound.rawValue(), *miss, window));
        main = callTimeText(*miss);
        detail = "too slow \u00b7 " + callTimeText(window);
    } else {
        return;
    }
    if (placement && cues != nullptr) cues->showCallTimer(main, detail, success, *placement);
}

}  // namespace burlix
