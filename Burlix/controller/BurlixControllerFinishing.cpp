// Finishing a counted sound: its card offer, record, plot and status line, then whether, when
// and how its action runs: refused when late, over playback or an echo, while the recorder
// records or the sound is tuned, or (horse-call doubles) when spoken over; held back or dropped
// for compounds; admitted, re-checked, performed and its result written back.
#include <fmt/format.h>
#include <fmt/printf.h>

#include <algorithm>
#include <cmath>

#include "Burlix/controller/BurlixController.h"
#include "Burlix/controller/BurlixControllerLogs.h"
#include "Burlix/guards/HorseDoubleSpeechVeto.h"
#include "BurlixCore/clips/ClipMetadataPrivacy.h"
#include "Platform/Bundle.h"
#include "Platform/Dispatch.h"
#include "Platform/Log.h"

namespace burlix {

// What one chosen action carries from the decision to its result.
struct BurlixController::ActionRequest {
    Uuid id{{}};  // made when the action is chosen
    RoviroSound sound{""};
    RoviroModelChoice model = RoviroModelChoice::standard;
    RoviroSoundSettings settings;
    double modelChangedAt = 0;
    std::function<bool()> isClearOfPlayback;
    std::string statusText;
    Clock::Date statusTime;
    SoundSequence::Result sequence;
    CursorCueStyle cue = CursorCueStyle::off;
    double detectedAt = 0;
    double completedAt = 0;
    std::vector<Clock::Date> callDates;
    std::optional<double> deferredAt;
    bool pendingShown = false;
    std::shared_ptr<DetectionTicket> ticket;
    RoviroSoundSettings speechSettings;
    int run = 3;
};

namespace {

// A completed double acts only when finished within this long (seconds) of its completion.
constexpr double lateAfterSeconds = 1.0;
// Playback this long (seconds) before the first call may still be heard in it.
constexpr double playbackLeadSeconds = 0.5;
// An action must start within this long (seconds) of its completion or release.
constexpr double actionDeadlineSeconds = 1.0;

std::string caseName(SoundSequence::Result result) {
    switch (result.kind) {
        case SoundSequence::Result::Kind::progress: return fmt::format("progress({})", result.count);
        case SoundSequence::Result::Kind::ignored: return "ignored";
        case SoundSequence::Result::Kind::complete: return "complete";
    }
    return "ignored";
}

// The action text a canceled-speech mutation may carry.
std::string mutationAction(const std::string& diagnostic) {
    static const std::set<std::string> known{"speech_canceled", "speech_no_current_utterance", "speech_unavailable",
                                             "speech_failed", "acted", "none"};
    return known.contains(diagnostic) ? diagnostic : "none";
}

}  // namespace

void BurlixController::finishCountedRoviroSound(const RoviroSound& sound, float confidence, float power, double detectedAt,
                                                RoviroModelChoice model, const RoviroSoundMap<double>& blockerAges,
                                                SoundSequence::Result sequence, bool firstHandling,
                                                std::optional<double> sequenceSpan,
                                                std::optional<std::vector<double>> sequenceEventTimes,
                                                std::optional<double> completionAt,
                                                std::optional<std::string> sequenceNote) {
    const DetectionServices& services = collaborators_.detection;
    const RoviroSoundSettings settings = settingsFor(sound);
    const double completedAt = completionAt.value_or(detectedAt);
    const double now = actionNow();
    const bool complete = sequence.kind == SoundSequence::Result::Kind::complete;

    CluckHistory& history = roviroSoundHistory(sound);
    if (firstHandling) history.acceptedCount.set(*history.acceptedCount + 1);

    // The open sequence's calls, taken before the verdict offer closes a completed one: the
    // playback and echo check below must see every call of the sequence.
    std::vector<double> pendingCalls;
    if (auto pending = pendingSequences.find(sound); pending != pendingSequences.end()) pendingCalls = pending->second.calls;
    std::vector<Clock::Date> callDates;
    double firstCallAt = detectedAt;
    if (complete && !pendingCalls.empty()) {
        for (double call : pendingCalls) callDates.push_back(dateOf(call));
        firstCallAt = *std::min_element(pendingCalls.begin(), pendingCalls.end());
    }

    if (sound.isBlockerOnly()) {
        cardDisposition(sound.rawValue(), detectedAt, false, "blocker-only sound");
    } else {
        offerVerdict(sound, sequence, detectedAt, confidence, settings.callWindow(), settings.requiredCalls >= 2,
                     sequenceSpan, sequenceEventTimes, sequenceNote);
    }

    if (firstHandling) {
        liveSounds.recordDetection(sound, detectedAt, RoviroLiveDetection::Outcome::recognized);
        auto cleared = roviroSoundPlotsClearedAt.find(sound);
        if (cleared == roviroSoundPlotsClearedAt.end() || detectedAt >= cleared->second) {
            history.append(confidence, power, detectedAt, {}, *history.acceptedCount, false);
        }
    }

    const Clock::Date statusTime = statusNow();
    const CursorCueStyle cue = cursorCue(CursorCueTarget::roviro(sound, settings.action));
    const bool tuning = roviroSoundPausedForTuning->has_value() && **roviroSoundPausedForTuning == sound;
    const bool late = settings.requiredCalls >= 2 && now - completedAt > lateAfterSeconds && complete;

    if (firstHandling) {
        const bool keepsHistory = settings.enabled && sound.usesRecognitionSettings() && !sound.isBlockerOnly();
        if (late) {
            recordDetection(sound.rawValue(), confidence, power, detectedAt, model, "late double",
                            fmt::sprintf("completed %.2f s after its audio; action skipped", now - completedAt),
                            keepsHistory, blockerAges);
        } else {
            recordDetection(sound.rawValue(), confidence, power, detectedAt, model, "accepted",
                            caseName(sequence) + ", cursor cue " + std::string(burlix::rawValue(cue)) + (tuning ? ", tuning" : ""),
                            keepsHistory, blockerAges);
        }
    }

    std::string statusText =
        fmt::format("{} · {}%", sound.title(), std::int64_t(std::round(double(confidence) * 100)));

    if (sequence.kind == SoundSequence::Result::Kind::progress) {
        roviroSoundRequests.erase(sound);
        const double window = settings.callWindowSeconds;
        const double milliseconds = !std::isfinite(window) ? 800 : window >= 0.2 ? std::min(window, 2.0) * 1000 : 200;
        setSoundStatus(sound,
                       fmt::format("{} · {} of {} calls · sequence within {} ms", statusText, sequence.count,
                                   std::clamp<std::int64_t>(settings.requiredCalls, 1, 3), std::int64_t(std::round(milliseconds))),
                       statusTime);
        return;
    }
    if (settings.requiredCalls >= 2) statusText += fmt::format(" · {} calls", std::min<std::int64_t>(settings.requiredCalls, 3));
    roviroSoundRequests.erase(sound);

    if (late) {
        setSoundStatus(sound, statusText + " · too late to act", statusTime);
        return;
    }
    bool recording = false;
    {
        RecorderActivity& recorder = recorderActivity();
        std::lock_guard guard(recorder.lock);
        recording = recorder.state.active;
    }
    if (isShuttingDown || recording || !isRecognizing(sound)) return;

    // The playback and echo check, bound to this detection's times.
    std::vector<double> eventTimes = sequenceEventTimes.value_or(std::vector<double>{});
    eventTimes.insert(eventTimes.end(), pendingCalls.begin(), pendingCalls.end());
    eventTimes.push_back(detectedAt);
    const double from = std::min(firstCallAt, detectedAt) - playbackLeadSeconds;
    const double through = completedAt;
    OutputEchoCheck* echo = services.outputEcho;
    auto isClearOfPlayback = [eventTimes, name = sound.rawValue(), from, through, echo] {
        {
            std::lock_guard guard(PlaybackGuard::lock());
            if (PlaybackGuard::stateLocked().overlaps(from, through)) return false;
        }
        if (echo == nullptr) return true;
        return std::none_of(eventTimes.begin(), eventTimes.end(), [&](double time) { return echo->heard(name, time); });
    };
    if (!isClearOfPlayback()) {
        setSoundStatus(sound, statusText + " · ignored: playback", statusTime);
        return;
    }

    if (sound == RoviroSound::horseCall && *partnerLookbackLive && settings.requiredCalls == 2) {
        const PlaybackGuard::State state = partnerPlaybackState ? partnerPlaybackState() : PlaybackGuard::snapshot();
        if (state.isPlaying(currentUptime()) || state.generation != partnerPlaybackGeneration) return;
    }
    const auto showCue = [&](CursorCueStyle style) { showCursorVisual(style); };
    if (tuning) {
        showCue(cue);
        setSoundStatus(sound, statusText + " · action paused while tuning", statusTime);
        return;
    }
    if (settings.action == RoviroSoundAction::none) {
        showCue(cue);
        setSoundStatus(sound, statusText + " · no action", statusTime);
        return;
    }

    auto request = std::make_shared<ActionRequest>();
    request->sound = sound;
    request->model = model;
    request->settings = settings;
    request->modelChangedAt = roviroModelChangedAt;
    request->isClearOfPlayback = std::move(isClearOfPlayback);
    request->statusText = statusText;
    request->statusTime = statusTime;
    request->sequence = sequence;
    request->cue = cue;
    request->detectedAt = detectedAt;
    request->completedAt = completedAt;
    request->callDates = std::move(callDates);

    const DetectionKey key{sound.rawValue(), detectedAt};
    const CompoundActionRouter::Route route = compoundActionRouter.route(key, liveCompoundConfigurations);
    switch (route.kind) {
        case CompoundActionRouter::Route::Kind::deferUntil: {
            std::weak_ptr<BurlixController> weak = weak_from_this();
            deferredCompoundActions.insert_or_assign(key, DeferredCompoundAction{route.deadline, [weak, request](double releasedAt) {
                if (auto controller = weak.lock()) controller->performChosenAction(request, releasedAt);
            }});
            return;
        }
        case CompoundActionRouter::Route::Kind::suppress:
            return;
        case CompoundActionRouter::Route::Kind::perform:
            performChosenAction(request, std::nullopt);
            return;
    }
}

void BurlixController::performChosenAction(const std::shared_ptr<ActionRequest>& request, std::optional<double> deferredAt) {
    const RoviroSound& sound = request->sound;
    const bool tuning = roviroSoundPausedForTuning->has_value() && **roviroSoundPausedForTuning == sound;
    if (isShuttingDown || *roviroModel != request->model || !isRecognizing(sound) ||
        settingsFor(sound).action != request->settings.action || tuning || recorderActivity().snapshot().active ||
        !request->isClearOfPlayback()) {
        return;
    }
    request->deferredAt = deferredAt;
    request->id = Uuid::random();
    request->modelChangedAt = roviroModelChangedAt;
    roviroSoundRequests.insert_or_assign(sound, request->id);
    setSoundStatus(sound, request->statusText + " · " + std::string(SoundAction::waitingMessage(request->settings.action)),
                   request->statusTime);

    const bool veto = sound == RoviroSound::horseCall && request->settings.requiredCalls >= 2 &&
                      request->sequence.kind == SoundSequence::Result::Kind::complete &&
                      defaults().boolean("horseDoubleSpeechVeto").value_or(false);
    if (!veto) {
        request->pendingShown = false;
        dispatchAction(request);
        return;
    }
    if (request->cue != CursorCueStyle::off) showCursorVisual(CursorCueStyle::pending);
    request->speechSettings = settingsFor(RoviroSound::speech);
    const HorseDoubleSpeechVeto::Window window = HorseDoubleSpeechVeto::window(defaults());
    request->run = HorseDoubleSpeechVeto::run(defaults());
    pendingSpeechVetoes.insert_or_assign(request->id, sound);

    std::weak_ptr<BurlixController> weak = weak_from_this();
    auto answer = [weak, request](std::optional<std::vector<NativeJudging::SpeechFrame>> frames) {
        MainActor::async([weak, request, frames = std::move(frames)]() mutable {
            if (auto controller = weak.lock()) controller->decideSpeechVeto(request, std::move(frames));
        });
    };
    NativeJudging* worker = collaborators_.detection.nativeWorker;
    if (worker == nullptr) {
        answer(std::nullopt);
        return;
    }
    worker->speechFrames(request->completedAt - window.before, request->completedAt + window.after,
                         std::max(window.after + 0.25, 0.35), std::move(answer));
}

void BurlixController::decideSpeechVeto(const std::shared_ptr<ActionRequest>& request,
                                        std::optional<std::vector<NativeJudging::SpeechFrame>> frames) {
    if (pendingSpeechVetoes.erase(request->id) == 0) return;
    if (*roviroModel != request->model) return;
    const RoviroSound& sound = request->sound;
    roviroSoundRequests.insert_or_assign(sound, request->id);

    const bool tuning = roviroSoundPausedForTuning->has_value() && **roviroSoundPausedForTuning == sound;
    const bool recording = recorderActivity().snapshot().active;
    const bool clear = request->isClearOfPlayback();
    if (isShuttingDown || tuning || recording || !clear) {
        roviroSoundRequests.erase(sound);
        if (isShuttingDown) return;
        const char* suffix = recording ? "paused while the Roviro recorder records"
                             : clear   ? "action paused while tuning"
                                       : "ignored: playback";
        setSoundStatus(sound, request->statusText + " · " + suffix, request->statusTime);
        return;
    }
    if (!frames) {
        roviroModelLog().notice("Sound=horse_call speech veto: no frames in time, acting");
        request->pendingShown = true;
        dispatchAction(request);
        return;
    }

    std::vector<NativeJudging::SpeechFrame> sorted = std::move(*frames);
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.at < b.at; });
    long longest = 0;
    long current = 0;
    float peak = 0;
    for (std::size_t index = 0; index < sorted.size(); ++index) {
        const auto& frame = sorted[index];
        peak = index == 0 ? frame.probability : std::max(peak, frame.probability);
        const bool speech = frame.probability >= request->speechSettings.confidence && frame.power >= request->speechSettings.power;
        current = speech ? current + 1 : 0;
        longest = std::max(longest, current);
    }
    if (longest < request->run) {
        request->pendingShown = true;
        dispatchAction(request);
        return;
    }
    roviroSoundRequests.erase(sound);
    setSoundStatus(sound, request->statusText + " · blocked by speech", request->statusTime);
    if (request->cue != CursorCueStyle::off) showCursorVisual(CursorCueStyle::speechBlocked);
    if (auto ticket = detectionTickets.find(DetectionKey{sound.rawValue(), request->detectedAt}); ticket != detectionTickets.end()) {
        ticket->second.ticket->settleAction("speech_vetoed", std::nullopt, std::nullopt);
    }
    roviroModelLog().notice(fmt::sprintf(
        "Sound=horse_call speech veto: blocked (run %ld frames, peak speech %f, %ld frames, cutoff %f power %f)", longest,
        double(peak), long(sorted.size()), double(request->speechSettings.confidence), double(request->speechSettings.power)));
}

void BurlixController::dispatchAction(const std::shared_ptr<ActionRequest>& request) {
    if (auto ticket = detectionTickets.find(DetectionKey{request->sound.rawValue(), request->detectedAt});
        ticket != detectionTickets.end()) {
        request->ticket = ticket->second.ticket;
    }
    actionAdmissions.insert(request->id);
    std::weak_ptr<BurlixController> weak = weak_from_this();
    MainActor::async([weak, request] {
        auto controller = weak.lock();
        if (!controller) return;
        if (!request->ticket) {
            controller->runAdmittedAction(request, true);
            return;
        }
        request->ticket->beginAction([weak, request](bool recorded) {
            MainActor::async([weak, request, recorded] {
                if (auto alive = weak.lock()) alive->runAdmittedAction(request, recorded);
            });
        });
    });
}

void BurlixController::runAdmittedAction(const std::shared_ptr<ActionRequest>& request, bool recorded) {
    const RoviroSound& sound = request->sound;
    const DetectionServices& services = collaborators_.detection;
    if (!recorded) {
        setSoundStatus(sound, "Can't save action", request->statusTime);
        actionAdmissions.erase(request->id);
        return;
    }
    const RoviroSoundSettings current = settingsFor(sound);
    const bool tuning = roviroSoundPausedForTuning->has_value() && **roviroSoundPausedForTuning == sound;
    const bool stillValid = !isShuttingDown && *roviroModel == request->model && isRecognizing(sound) &&
                            roviroModelChangedAt == request->modelChangedAt && actionAdmissions.contains(request->id) &&
                            !tuning && current.action == request->settings.action &&
                            !recorderActivity().snapshot().active && request->isClearOfPlayback();
    if (!stillValid) {
        if (request->ticket) request->ticket->settleAction("expired", std::nullopt, std::nullopt);
        actionAdmissions.erase(request->id);
        return;
    }

    ActionPerformer* performer = services.performer;
    const RoviroSoundAction action = performer != nullptr ? performer->actionFor(sound, current, currentUptime()) : current.action;
    const double insertSendWindow = current.insertSendWindow();
    const CursorCueStyle cue = cursorCue(CursorCueTarget::roviro(sound, action));
    const bool atDispatch = SoundAction::cueAtDispatch(action);
    const bool pendingAtDispatch = SoundAction::cuePendingAtDispatch(action);
    if (cue != CursorCueStyle::off && atDispatch) {
        showCursorVisual(cue);
    } else if (cue != CursorCueStyle::off && pendingAtDispatch && !request->pendingShown) {
        showCursorVisual(CursorCueStyle::pending);
    }
    const bool pendingVisible = cue != CursorCueStyle::off && (pendingAtDispatch || (request->pendingShown && !atDispatch));
    const double deadline = request->deferredAt.value_or(request->completedAt) + actionDeadlineSeconds;

    std::weak_ptr<BurlixController> weak = weak_from_this();
    DetectionJournalPort* journal = services.journal;
    auto completion = [weak, request, action, pendingVisible, journal](ActionOutcome outcome) {
        MainActor::async([weak, request, action, pendingVisible, journal, outcome = std::move(outcome)] {
            const bool canceled = outcome.dictation == ActionOutcome::Dictation::canceled;
            if (request->ticket) {
                std::optional<ClipTag> tag;
                if (canceled) tag = ClipTag{"Canceled speech", 1};
                if (outcome.dictation == ActionOutcome::Dictation::noCurrentUtterance) tag = ClipTag{"No speech", 0};
                request->ticket->settleAction(outcome.diagnostic, tag, outcome.utteranceID);
            }
            if (canceled && !request->callDates.empty() && journal != nullptr &&
                ClipMetadataPrivacy::approvedTags().contains("Canceled speech")) {
                for (const Clock::Date& date : request->callDates) {
                    journal->queueCanceledSpeech(request->sound.rawValue(), date, mutationAction(outcome.diagnostic));
                }
            }
            auto controller = weak.lock();
            if (!controller || controller->isShuttingDown || *controller->roviroModel != request->model) return;
            auto owner = controller->roviroSoundRequests.find(request->sound);
            // A newer detection of the sound owns its status line.
            if (owner == controller->roviroSoundRequests.end() || owner->second != request->id) return;
            controller->setSoundStatus(request->sound, request->statusText + " · " + outcome.message, request->statusTime);
            const RoviroSoundAction effective =
                action == RoviroSoundAction::insertOrSendQuennivar && outcome.performed ? RoviroSoundAction::enter : action;
            const CursorCueStyle selected = controller->cursorCue(CursorCueTarget::roviro(request->sound, effective));
            controller->showCursorVisual(
                outcome.cursorCue ? outcome.cursorCue(selected, pendingVisible, SoundAction::nothingCue(action)) : selected);
            roviroModelLog().notice(fmt::format("Sound={} interrupt={}", request->sound.rawValue(), outcome.diagnostic));
        });
    };

    const bool started = performer != nullptr &&
                         performer->perform(action, deadline, insertSendWindow, request->isClearOfPlayback, std::move(completion));
    if (!started) {
        if (request->ticket) request->ticket->settleAction("speech_failed", std::nullopt, std::nullopt);
        setSoundStatus(sound, request->statusText + " · " + std::string(SoundAction::dispatchFailureMessage(action)),
                       request->statusTime);
        if (pendingVisible) showCursorVisual(CursorCueStyle::dismissX);
    }
    actionAdmissions.erase(request->id);
}

}  // namespace burlix
