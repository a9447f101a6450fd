// Verdict offers: when a finished sound is offered as a card (at once, after a held release, or
// when its call sequence completes or is given up), what the card shows and why a card is not
// offered; and the book of open call sequences with their lone-call waits.
#include <nlohmann/json.hpp>

#include <fmt/format.h>
#include <fmt/printf.h>

#include <algorithm>
#include <cmath>
#include <ctime>

#include "Burlix/controller/BurlixController.h"
#include "BurlixCore/telemetry/WatchSection.h"
#include "Burlix/controller/BurlixControllerLogs.h"
#include "Platform/Bundle.h"
#include "Platform/Dispatch.h"
#include "Platform/Log.h"

namespace burlix {

namespace {

// A held sound's card is offered without timing when no release arrives in time.
constexpr double heldCardSeconds = 15.0;
// The lone-call wait ends this long after the call window.
constexpr double loneCallGraceSeconds = 0.05;
constexpr double judgedTimeoutSeconds = 2.0;
constexpr double handledTimeoutSeconds = 1.0;

double roundedToMilliseconds(double seconds) { return std::round(seconds * 1000) / 1000; }

// "300 ms" below a second, else the seconds with `format`.
std::string timeText(double seconds, const char* format) {
    if (seconds < 1) return fmt::format("{} ms", std::int64_t(std::round(seconds * 1000)));
    return fmt::sprintf(format, seconds);
}

// Hour, minute, second and milliseconds of the wall date, in local time.
std::string wallTimeText(Clock::Date date) {
    const auto since = date.time_since_epoch();
    const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since - seconds).count();
    const std::time_t whole = std::time_t(seconds.count());
    std::tm local{};
    localtime_r(&whole, &local);
    return fmt::format("{:02}:{:02}:{:02}.{:03}", local.tm_hour, local.tm_min, local.tm_sec, millis);
}

std::vector<double> distinctTimes(const std::vector<double>& calls, double detectedAt) {
    std::vector<double> times;
    for (double time : calls) {
        if (std::find(times.begin(), times.end(), time) == times.end()) times.push_back(time);
    }
    if (std::find(times.begin(), times.end(), detectedAt) == times.end()) times.push_back(detectedAt);
    return times;
}

}  // namespace

void BurlixController::offerVerdict(const RoviroSound& sound, SoundSequence::Result sequence, double detectedAt,
                                    float confidence, double window, bool counting,
                                    std::optional<double> sequenceSpan,
                                    std::optional<std::vector<double>> sequenceEventTimes,
                                    std::optional<std::string> sequenceNote) {
    WatchSection section(collaborators_.detection.watch, [&sound] { return "offerVerdict " + sound.rawValue(); });
    const std::string& name = sound.rawValue();

    if (!counting) {
        if (!sound.isContinuous()) {
            offerFalsePositive(name, detectedAt, confidence, std::nullopt, "true_positive", std::nullopt, std::nullopt,
                               std::nullopt, std::nullopt, {});
            return;
        }
        cardDisposition(name, detectedAt, false, "awaiting held release");
        pendingHeldCards[sound] = PendingHeldCard{detectedAt, confidence, std::nullopt};
        std::weak_ptr<BurlixController> weak = weak_from_this();
        MainActor::asyncAfter(heldCardSeconds, [weak, sound, detectedAt, confidence] {
            auto controller = weak.lock();
            if (!controller) return;
            auto held = controller->pendingHeldCards.find(sound);
            // A newer held card of the sound replaced this one.
            if (held == controller->pendingHeldCards.end() || held->second.at != detectedAt) return;
            std::optional<std::string> note = held->second.note;
            controller->pendingHeldCards.erase(held);
            controller->offerFalsePositive(sound.rawValue(), detectedAt, confidence, std::nullopt, "true_positive", note,
                                           std::nullopt, std::nullopt, std::nullopt, {});
        });
        return;
    }

    // Any call of the sound disarms its lone-call wait.
    pendingLoneCall.erase(sound);
    std::optional<PendingSequence> pendingCopy;
    if (sequence.kind == SoundSequence::Result::Kind::complete) {
        if (auto pending = pendingSequences.find(sound); pending != pendingSequences.end()) pendingCopy = pending->second;
        recordSequence(sound, sequence, detectedAt, confidence, window, sequenceSpan, sequenceEventTimes);
    } else {
        recordSequence(sound, sequence, detectedAt, confidence, window, sequenceSpan, sequenceEventTimes);
        auto pending = pendingSequences.find(sound);
        if (sequenceNote && pending != pendingSequences.end()) pending->second.note = sequenceNote;
        if (sequence.kind == SoundSequence::Result::Kind::progress && pending != pendingSequences.end() &&
            !pending->second.calls.empty()) {
            const double first = pending->second.calls.front();
            cardDisposition(name, detectedAt, false, "awaiting sequence");
            const Uuid token = Uuid::random();
            pendingLoneCall.insert_or_assign(sound, token);
            const double deadline = window + first + loneCallGraceSeconds;
            std::weak_ptr<BurlixController> weak = weak_from_this();
            MainActor::asyncAfter(std::max(deadline - currentUptime(), 0.0), [weak, sound, token, first, deadline] {
                auto controller = weak.lock();
                if (!controller) return;
                auto armed = controller->pendingLoneCall.find(sound);
                if (armed == controller->pendingLoneCall.end() || armed->second != token) return;
                double extra = 0;
                if (sound == RoviroSound::horseCall && *controller->partnerLookbackLive &&
                    controller->settingsFor(sound).requiredCalls == 2) {
                    extra = 2 * controller->partnerLookbackSettings->maxSeparationMs / 1000;
                }
                controller->waitUntilJudged(deadline + extra, judgedTimeoutSeconds, [weak, sound, token, first](bool caughtUp) {
                    MainActor::async([weak, sound, token, first, caughtUp] {
                        if (auto alive = weak.lock()) alive->finishLoneCall(sound, token, first, caughtUp);
                    });
                });
            });
            return;
        }
    }

    std::optional<double> span = sequenceSpan;
    if (!span) {
        if (auto entry = soundSequences.find(sound); entry != soundSequences.end()) span = entry->second.lastSpan;
    }
    std::optional<std::string> timing;
    if (span) timing = timeText(*span, "%.2f s");
    std::optional<std::int64_t> calls;
    if (settingsFor(sound).requiredCalls == 2) calls = 2;
    std::optional<std::string> note = sequenceNote ? sequenceNote : (pendingCopy ? pendingCopy->note : std::nullopt);
    std::vector<double> sequenceCalls = pendingCopy ? pendingCopy->calls : std::vector<double>{};
    sequenceCalls.push_back(detectedAt);
    offerFalsePositive(name, detectedAt, confidence, std::nullopt, "true_positive", note, timing, std::nullopt, calls,
                       std::move(sequenceCalls));
}

void BurlixController::recordSequence(const RoviroSound& sound, SoundSequence::Result sequence, double detectedAt,
                                      float confidence, double window, std::optional<double> span,
                                      const std::optional<std::vector<double>>& eventTimes) {
    DetectionJournalPort* journal = collaborators_.detection.journal;
    const std::string& name = sound.rawValue();
    switch (sequence.kind) {
        case SoundSequence::Result::Kind::ignored:
            return;
        case SoundSequence::Result::Kind::progress: {
            if (sequence.count == 1) {
                // A first call: an older open sequence has failed.
                if (auto older = pendingSequences.find(sound); older != pendingSequences.end()) {
                    PendingSequence copy = older->second;
                    if (copy.note) offerIncompleteSequence(sound, copy);
                    recordLone(sound);
                }
                if (auto lone = lastLoneCall.find(sound); lone != lastLoneCall.end()) {
                    const double last = lone->second;
                    lastLoneCall.erase(lone);
                    if (2 * window >= detectedAt - last && journal != nullptr) {
                        json::Value fields = json::Value::object();
                        fields["lateCallAfter"] = roundedToMilliseconds(detectedAt - last);
                        journal->recordSequence(name, dateOf(last), fields);
                    }
                }
                const std::int64_t required = std::clamp<std::int64_t>(settingsFor(sound).requiredCalls, 1, 3);
                pendingSequences.insert_or_assign(sound, PendingSequence{{detectedAt}, required, window, confidence, std::nullopt});
                return;
            }
            if (auto pending = pendingSequences.find(sound); pending != pendingSequences.end()) {
                pending->second.calls.push_back(detectedAt);
                pending->second.confidence = confidence;
            }
            return;
        }
        case SoundSequence::Result::Kind::complete: {
            std::optional<PendingSequence> pending;
            if (auto found = pendingSequences.find(sound); found != pendingSequences.end()) {
                pending = std::move(found->second);
                pendingSequences.erase(found);
            }
            lastLoneCall.erase(sound);
            std::vector<double> calls = pending ? pending->calls : std::vector<double>{};
            calls.push_back(detectedAt);
            const std::int64_t of =
                pending ? pending->required : std::clamp<std::int64_t>(settingsFor(sound).requiredCalls, 1, 3);
            const double sequenceWindow = pending ? pending->window : window;
            const double gap = span ? *span : detectedAt - calls.front();
            for (std::size_t index = 0; index < calls.size(); ++index) {
                std::int64_t position = std::int64_t(index) + 1;
                if (eventTimes) {
                    auto match = std::find(eventTimes->begin(), eventTimes->end(), calls[index]);
                    if (match != eventTimes->end()) position = 1 + (match - eventTimes->begin());
                }
                if (journal == nullptr) break;
                json::Value fields = json::Value::object();
                fields["position"] = position;
                fields["of"] = of;
                fields["outcome"] = "completed";
                fields["gap"] = roundedToMilliseconds(gap);
                fields["window"] = sequenceWindow;
                journal->recordSequence(name, dateOf(calls[index]), fields);
            }
            fileSequenceClip(SequenceFiling{name, calls, eventTimes ? *eventTimes : calls, of, gap, sequenceWindow});
            return;
        }
    }
}

void BurlixController::waitUntilJudged(double through, double timeout, std::function<void(bool)> done) {
    NativeJudging* worker = collaborators_.detection.nativeWorker;
    DetectionBarrierPort* barrier = collaborators_.detection.barrier;
    auto afterJudged = [barrier, done = std::move(done)](bool judged) mutable {
        if (barrier == nullptr) {
            done(judged);
            return;
        }
        barrier->whenHandled(barrier->sent(), handledTimeoutSeconds,
                             [judged, done = std::move(done)](bool handled) { done(judged && handled); });
    };
    if (worker == nullptr) {
        afterJudged(true);
        return;
    }
    worker->whenJudged(through, timeout, std::move(afterJudged));
}

void BurlixController::finishLoneCall(const RoviroSound& sound, const Uuid& token, double first, bool caughtUp) {
    if (sound == RoviroSound::horseCall) synchronizePartnerPlayback();
    const auto armed = [&] {
        auto found = pendingLoneCall.find(sound);
        return found != pendingLoneCall.end() && found->second == token;
    };
    const auto sameSequence = [&] {
        auto pending = pendingSequences.find(sound);
        return pending != pendingSequences.end() && !pending->second.calls.empty() && pending->second.calls.front() == first;
    };
    if (!armed() || !sameSequence()) return;
    const RoviroSoundSettings settings = settingsFor(sound);
    if (caughtUp && sound == RoviroSound::horseCall && *partnerLookbackLive && settings.requiredCalls == 2) {
        // The partner lookback may complete the double now.
        advancePartner(settings.callWindow() + first + loneCallGraceSeconds);
    }
    if (!armed()) return;
    pendingLoneCall.erase(sound);
    if (!sameSequence()) return;
    const PendingSequence copy = pendingSequences.at(sound);
    recordLone(sound);
    if (!caughtUp) {
        Log::line(fmt::sprintf("%s lone after a timeout: the recognizer or controller was still behind after %.0f s",
                               sound.rawValue(), judgedTimeoutSeconds));
        if (DetectionJournalPort* journal = collaborators_.detection.journal) {
            json::Value fields = json::Value::object();
            fields["loneAfterTimeout"] = true;
            journal->recordSequence(sound.rawValue(), dateOf(first), fields);
        }
    }
    if (sound == RoviroSound::horseCall && copy.calls.size() == 1 && !copy.note) {
        cardDisposition(sound.rawValue(), first, false, "lone call");
        return;
    }
    offerIncompleteSequence(sound, copy);
}

void BurlixController::recordLone(const RoviroSound& sound) {
    auto found = pendingSequences.find(sound);
    if (found == pendingSequences.end()) return;
    const PendingSequence pending = std::move(found->second);
    pendingSequences.erase(found);
    releaseSequenceClips(sound, pending.calls);
    if (DetectionJournalPort* journal = collaborators_.detection.journal) {
        for (std::size_t index = 0; index < pending.calls.size(); ++index) {
            json::Value fields = json::Value::object();
            fields["position"] = std::int64_t(index) + 1;
            fields["of"] = pending.required;
            fields["outcome"] = pending.calls.size() == 1 ? "lone" : "incomplete";
            fields["window"] = pending.window;
            journal->recordSequence(sound.rawValue(), dateOf(pending.calls[index]), fields);
        }
    }
    if (pending.calls.empty()) return;
    lastLoneCall.insert_or_assign(sound, pending.calls.back());
    if (pending.calls.size() == 1 && sound == RoviroSound::horseCall) {
        if (SequenceClipWorker* worker = collaborators_.detection.clipWorker) {
            worker->fileLoneHorseCall(sound.rawValue(), pending.calls.front(), dateOf(pending.calls.front()), pending.window);
        }
    }
}

void BurlixController::offerIncompleteSequence(const RoviroSound& sound, const PendingSequence& pending) {
    if (pending.calls.empty()) return;
    const double last = pending.calls.back();
    if (pending.calls.size() == 1) {
        offerFalsePositive(sound.rawValue(), last, pending.confidence, std::nullopt, "missed_double", pending.note,
                           std::nullopt, std::nullopt, std::nullopt, pending.calls);
        return;
    }
    offerFalsePositive(sound.rawValue(), last, pending.confidence, std::nullopt, "true_positive", pending.note,
                       std::nullopt, fmt::format("{} of {}", pending.calls.size(), pending.required), std::nullopt,
                       pending.calls);
}

void BurlixController::releaseSequenceClips(const RoviroSound& sound, const std::vector<double>& calls) {
    if (SequenceClipWorker* worker = collaborators_.detection.clipWorker) worker->releaseSequenceCaptures(sound.rawValue(), calls);
}

void BurlixController::fileSequenceClip(SequenceFiling filing) {
    if (SequenceClipWorker* worker = collaborators_.detection.clipWorker) worker->fileSequence(std::move(filing));
}

void BurlixController::offerFalsePositive(const std::string& sound, double detectedAt, std::optional<float> confidence,
                                          std::optional<std::string> model, const std::string& confirm,
                                          std::optional<std::string> note, std::optional<std::string> timing,
                                          std::optional<std::string> progress, std::optional<std::int64_t> calls,
                                          std::vector<double> sequenceCalls) {
    const DetectionServices& services = collaborators_.detection;
    const std::vector<double> times = distinctTimes(sequenceCalls, detectedAt);
    const auto dispose = [&](bool offered, const std::optional<std::string>& reason) {
        for (double time : times) cardDisposition(sound, time, offered, reason);
    };

    // A card that carries a note passes the pop and per-sound switches.
    if (!note) {
        if (sound == RoviroSound::pop.rawValue()) {
            if (*popCards == PopCards::off) {
                dispose(false, "pop cards off");
                return;
            }
            if (*popCards == PopCards::whenStill && services.pointer != nullptr) {
                const std::optional<double> lastPoll = services.pointer->lastPoll();
                if (!lastPoll || *lastPoll < detectedAt) {
                    dispose(false, "awaiting pointer observation");
                    std::weak_ptr<BurlixController> weak = weak_from_this();
                    services.pointer->waitForSample([weak, sound, detectedAt, confidence, model, confirm, note, timing,
                                                     progress, calls, sequenceCalls] {
                        auto controller = weak.lock();
                        if (!controller || controller->isShuttingDown) return;
                        controller->offerFalsePositive(sound, detectedAt, confidence, model, confirm, note, timing,
                                                       progress, calls, sequenceCalls);
                    });
                    return;
                }
                const double idle = services.pointer->idleSecondsAtLeast(detectedAt);
                if (*popCardStillSeconds > idle) {
                    dispose(false, fmt::sprintf("pointer moved %.1f s before", idle));
                    return;
                }
            }
        } else if (auto known = RoviroSound::fromRawValue(sound)) {
            if (!settingsFor(*known).showsCards) {
                dispose(false, known->title() + " cards off");
                return;
            }
        }
    }
    if (!(*falsePositiveBadgeSeconds > 0)) {
        dispose(false, "verdict cards off");
        return;
    }

    const auto ticketFor = [&](double at) -> std::shared_ptr<DetectionTicket> {
        auto found = detectionTickets.find(DetectionKey{sound, at});
        return found != detectionTickets.end() ? found->second.ticket : nullptr;
    };
    const std::shared_ptr<DetectionTicket> ticket = ticketFor(detectedAt);

    VerdictCard card;
    card.sound = sound;
    card.detectedAt = dateOf(detectedAt);
    card.confidence = confidence;
    card.note = note;
    card.model = model ? *model : ticket ? ticket->model() : std::string(burlix::rawValue(*roviroModel));
    card.timing = timing;
    card.progress = progress;
    if (!calls) {
        if (confirm == "missed_double") {
            card.calls = 1;
            card.buttons = {"true_positive", "missed_double", "false_positive", "unsure"};
        } else {
            card.buttons = {"true_positive", "unsure", "false_positive"};
        }
    } else if (*calls == 1) {
        card.calls = 1;
        card.buttons = {"true_positive", "missed_double", "false_positive", "unsure"};
    } else if (*calls == 2) {
        card.calls = 2;
        card.buttons = {"false_double", "true_positive", "false_positive", "unsure"};
    } else {
        card.calls = calls;
        card.buttons = {"true_positive", "unsure", "false_positive"};
    }
    if (!sequenceCalls.empty()) {
        std::vector<Clock::Date> dates;
        for (double time : sequenceCalls) dates.push_back(dateOf(time));
        card.sequenceDetections = std::move(dates);
    }
    if (ticket) {
        card.modelName = ticket->modelName();
        card.detectionID = ticket->id();
    }
    std::vector<VerdictCard::MemberIdentity> identities;
    for (double time : times) {
        VerdictCard::MemberIdentity identity;
        identity.detectedAt = time == detectedAt ? card.detectedAt : dateOf(time);
        const std::shared_ptr<DetectionTicket> member = ticketFor(time);
        identity.model = member ? member->model() : card.model;
        if (member) {
            identity.modelName = member->modelName();
            identity.detectionID = member->id();
        }
        identity.detectedAtSeconds = unixSeconds(identity.detectedAt);
        identities.push_back(std::move(identity));
    }
    card.sequenceIdentities = std::move(identities);
    if (services.pointer != nullptr) card.idleSeconds = services.pointer->inputIdleSeconds(detectedAt);

    if (services.cards == nullptr) {
        dispose(false, std::nullopt);
        return;
    }
    std::weak_ptr<BurlixController> weak = weak_from_this();
    services.cards->pushDurably(std::move(card), [weak, sound, times](bool admitted) {
        auto controller = weak.lock();
        if (!controller) return;
        for (double time : times) controller->cardDisposition(sound, time, admitted, std::nullopt);
    });
}

void BurlixController::cardDisposition(const std::string& sound, double at, bool offered,
                                       const std::optional<std::string>& reason) {
    roviroModelLog().notice(fmt::format("Card sound={} at={} {}{}", sound, wallTimeText(dateOf(at)),
                                  offered ? "offered" : "skipped", reason ? " (" + *reason + ")" : std::string()));
    if (auto ticket = detectionTickets.find(DetectionKey{sound, at}); ticket != detectionTickets.end()) {
        ticket->second.ticket->disposition(offered, reason);
        return;
    }
    // Without a ticket the clip may not exist yet: the sidecar learns it once the clip is saved.
    if (DetectionJournalPort* journal = collaborators_.detection.journal) journal->queueOffered(sound, dateOf(at), offered);
}

void BurlixController::handleRoviroSoundActivity(const RoviroSoundActivity& activity, double detectedAt,
                                                 RoviroModelChoice model) {
    const RoviroSound& sound = activity.sound;
    if (model != *roviroModel || !sound.isContinuous() || !std::isfinite(detectedAt) || detectedAt < roviroModelChangedAt) {
        return;
    }
    auto latest = latestHeldActivity.find(sound);
    if (latest != latestHeldActivity.end() ? detectedAt < latest->second : detectedAt < 0) return;
    latestHeldActivity.insert_or_assign(sound, detectedAt);

    if (activity.isActive) {
        if (isRecognizing(sound) && !isNativeRoviroUnavailable && currentUptime() - detectedAt <= 0.2) {
            // A real held sound takes the cue over from a preview.
            cancelHeldPreview();
            updateHeldVisual(sound, heldSoundCue(sound));
        }
        return;
    }
    updateHeldVisual(sound, HeldSoundCueStyle::off);
    if (SequenceClipWorker* worker = collaborators_.detection.clipWorker) worker->endHeld(sound.rawValue());
    auto held = pendingHeldCards.find(sound);
    if (held == pendingHeldCards.end()) return;
    const PendingHeldCard card = held->second;
    pendingHeldCards.erase(held);
    // A release older than its card drops the card.
    if (detectedAt < card.at) return;
    const double duration = detectedAt - card.at;
    const std::string timing = duration < 1 ? fmt::format("held {} ms", std::int64_t(std::round(duration * 1000)))
                                            : "held " + fmt::sprintf("%.1f s", duration);
    offerFalsePositive(sound.rawValue(), card.at, card.confidence, std::nullopt, "true_positive", card.note, timing,
                       std::nullopt, std::nullopt, {});
}

void BurlixController::turnOffCards(const RoviroSound& sound) {
    if (sound == RoviroSound::pop) {
        popCards.set(PopCards::off);
        return;
    }
    RoviroSoundSettings settings = settingsFor(sound);
    settings.showsCards = false;
    setRoviroSoundSettings(settings, sound, false);
}

void BurlixController::turnOffAllCards() { falsePositiveBadgeSeconds.set(0); }

std::vector<CardSwitch> BurlixController::cardSwitches(const std::string& sound) {
    std::vector<CardSwitch> switches;
    std::weak_ptr<BurlixController> weak = weak_from_this();
    if (auto known = RoviroSound::fromRawValue(sound); known && !known->isBlockerOnly()) {
        switches.push_back({"Turn off " + known->title() + " cards", [weak, sound = *known] {
                                if (auto controller = weak.lock()) controller->turnOffCards(sound);
                            }});
    }
    switches.push_back({"Turn off all cards", [weak] {
                            if (auto controller = weak.lock()) controller->turnOffAllCards();
                        }});
    return switches;
}

}  // namespace burlix
