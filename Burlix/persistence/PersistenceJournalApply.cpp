// Admission, scheduling, application, completion and retries. Everything here runs on the
// journal queue, except the handler call itself (on the kind's apply queue).
#include <algorithm>
#include <cmath>
#include <exception>
#include <set>

#include "BurlixCore/telemetry/CPULedger.h"
#include "Burlix/persistence/DurableIO.h"
#include "Burlix/persistence/JournalRecordFile.h"
#include "Burlix/persistence/PersistenceJournalState.h"
#include "Platform/Log.h"

namespace burlix {

namespace {

constexpr int kMaximumFailures = 64;
constexpr double kApplyDelaySeconds = 0.001;

// Whether the intent's line is longer than the whole file may be, even with the shortest order
// it could get: such an intent can never be written, however many others leave the file.
bool neverFits(const PersistenceJournal::Intent& intent, std::int64_t maximumBytes) {
    PersistenceJournal::Intent first = intent;
    first.order = 1;
    auto line = JournalRecordFile::encode(JournalRecordFile::Record{std::move(first), std::nullopt});
    return line && static_cast<std::int64_t>(line->size()) > maximumBytes;
}

}  // namespace

double backoffSeconds(int failures) {
    const int doublings = std::min(std::max(failures, 1) - 1, 6);
    return std::min(5.0 * std::ldexp(1.0, doublings), 300.0);
}

PersistenceJournal::State::Admission PersistenceJournal::State::admit(const IntentPtr& intent, Failure* refusal) {
    std::vector<Failure> refusals;
    const Admission admission = admitGroup({intent}, &refusals).front();
    if (refusal != nullptr && admission == Admission::refused) *refusal = refusals.front();
    return admission;
}

std::vector<PersistenceJournal::State::Admission> PersistenceJournal::State::admitGroup(const std::vector<IntentPtr>& group,
                                                                                        std::vector<Failure>* refusals) {
    auto tellCaller = [&](const Uuid& id, bool admitted) {
        auto callback = admissionCallbacks.find(id);
        if (callback == admissionCallbacks.end()) return;
        // A caller hears false once per failed attempt and true once; after true, never again.
        AdmissionCallback call = admitted ? std::move(callback->second) : callback->second;
        if (admitted) admissionCallbacks.erase(callback);
        call(admitted);
    };

    std::vector<Admission> admissions(group.size(), Admission::waiting);
    if (refusals != nullptr) refusals->assign(group.size(), Failure::unavailable);
    if (loadFailed) {
        for (const auto& intent : group) tellCaller(intent->id, false);
        return admissions;
    }
    std::vector<std::size_t> writable;
    std::vector<IntentPtr> toWrite;
    for (std::size_t index = 0; index < group.size(); ++index) {
        if (!isValidKind(group[index]->kind)) {
            if (refusals != nullptr) (*refusals)[index] = Failure::invalidKind;
            setAsideUnadmitted(group[index], "invalid-kind");
            admissions[index] = Admission::refused;
            continue;
        }
        writable.push_back(index);
        toWrite.push_back(group[index]);
    }
    if (toWrite.empty()) return admissions;

    std::vector<std::expected<void, Error>> outcomes;
    auto written = lockedOperation([&]() -> std::expected<void, Error> {
        outcomes = appendGroupLocked(toWrite);
        for (const auto& outcome : outcomes) {
            if (!outcome) return outcome;
        }
        return {};
    });
    // A reload that failed wrote nothing: every intent of the group failed with it.
    if (outcomes.size() != toWrite.size()) outcomes.assign(toWrite.size(), written);

    bool onlyTooLarge = !written.has_value();
    for (std::size_t slot = 0; slot < toWrite.size(); ++slot) {
        const IntentPtr& intent = toWrite[slot];
        const std::size_t index = writable[slot];
        if (outcomes[slot]) {
            unadmitted.erase(intent->id);
            tellCaller(intent->id, true);
            observe(WritePoint::admitted);
            admissions[index] = Admission::admitted;
            continue;
        }
        // Compaction has run, yet the line does not fit. If it would not fit in an empty file
        // either, it never will: waiting for the other intents to leave would hold back quitting
        // for ever (and some of them may wait for ever themselves).
        if (outcomes[slot].error() == Error::of(Failure::capacity) && neverFits(*intent, maximumBytes)) {
            if (refusals != nullptr) (*refusals)[index] = Failure::capacity;
            setAsideUnadmitted(intent, "too-large");
            admissions[index] = Admission::refused;
            continue;
        }
        onlyTooLarge = false;
        tellCaller(intent->id, false);
    }
    // The file was read and compacted: the storage works, only records too large were refused.
    if (onlyTooLarge) storageUnavailable = false;
    return admissions;
}

void PersistenceJournal::State::admitAllUnadmitted() {
    if (unadmitted.empty()) return;
    admitGroup(inJournalOrder(unadmitted));
}

void PersistenceJournal::State::takeUpArrivals() {
    std::vector<Arrival> taken;
    {
        std::lock_guard lock(stateLock);
        taken.swap(arrivals);
    }
    if (taken.empty()) return;

    // Each arrival as its submission operation takes it up; the intents still to be written
    // are gathered, each once, into one group.
    std::vector<IntentPtr> resolved(taken.size());
    std::vector<std::optional<std::expected<Uuid, Failure>>> outcomes(taken.size());
    std::vector<IntentPtr> group;
    std::set<Uuid> inGroup;
    std::int64_t queued = 0;
    for (std::size_t index = 0; index < taken.size(); ++index) {
        Arrival& arrival = taken[index];
        IntentPtr intent;
        if (arrival.mode == Arrival::Mode::submit) {
            intent = arrival.intent;
            if (arrival.onAdmitted) admissionCallbacks[intent->id] = std::move(arrival.onAdmitted);
        } else if (auto found = unadmitted.find(arrival.id); found != unadmitted.end()) {
            intent = found->second;
        } else if (auto written = pending.find(arrival.id); written != pending.end()) {
            intent = written->second;
        } else {
            intent = std::make_shared<const Intent>(
                Intent{arrival.id, std::move(arrival.kind), clock.now(), std::move(arrival.payload), std::nullopt});
        }
        if (arrival.apply) handlers.insert_or_assign(intent->kind, std::move(arrival.apply));
        if (arrival.mode != Arrival::Mode::synchronous) ++queued;
        resolved[index] = intent;
        if (arrival.mode != Arrival::Mode::submit) {
            if (pending.contains(intent->id) && !inGroup.contains(intent->id)) {
                outcomes[index] = intent->id;
                continue;
            }
            if (!isValidKind(intent->kind)) {
                setAsideUnadmitted(intent, "invalid-kind");
                outcomes[index] = std::unexpected(Failure::invalidKind);
                continue;
            }
        }
        unadmitted[intent->id] = intent;
        if (inGroup.insert(intent->id).second) group.push_back(intent);
    }
    {
        std::lock_guard lock(stateLock);
        queuedAdmissions -= queued;
    }

    std::vector<Failure> refusals;
    const auto admissions = admitGroup(group, &refusals);
    std::map<Uuid, std::expected<Uuid, Failure>> admitted;
    for (std::size_t slot = 0; slot < group.size(); ++slot) {
        const Uuid& id = group[slot]->id;
        switch (admissions[slot]) {
            case Admission::admitted: admitted.emplace(id, id); break;
            case Admission::refused: admitted.emplace(id, std::unexpected(refusals[slot])); break;
            case Admission::waiting: admitted.emplace(id, std::unexpected(Failure::unavailable)); break;
        }
    }
    publish();

    std::set<std::string> kinds;
    for (std::size_t index = 0; index < taken.size(); ++index) {
        if (taken[index].mode != Arrival::Mode::synchronous) kinds.insert(resolved[index]->kind);
    }
    for (const auto& kind : kinds) schedule(kind);
    for (std::size_t index = 0; index < taken.size(); ++index) {
        const Arrival& arrival = taken[index];
        if (!arrival.done) continue;
        if (auto found = admitted.find(resolved[index]->id); !outcomes[index] && found != admitted.end()) {
            outcomes[index] = found->second;
        }
        arrival.done(outcomes[index].value_or(std::unexpected(Failure::unavailable)));
    }
}

void PersistenceJournal::State::schedule(const std::optional<std::string>& kind) {
    schedulePreparations();
    const double now = clock.uptime();
    for (const auto& intent : inJournalOrder(pending)) {
        if (kind && intent->kind != *kind) continue;
        if (activeKinds.contains(intent->kind)) continue;  // one running handler per kind
        if (applying.contains(intent->id)) continue;
        if (auto retry = retries.find(intent->id); retry != retries.end() && now < retry->second.eligibleAt) continue;
        auto handler = handlers.find(intent->kind);
        if (handler == handlers.end()) {
            // Before every handler is registered the intent waits for its own; after that its
            // kind is unknown to this program and it could wait for ever.
            if (handlersComplete && !setAsidePending(intent, "unknown-kind")) {
                noteFailedAttempt(intent->id, ApplyFailureReason::destinationFailed);
            }
            continue;
        }
        startAttempt(intent, handler->second);
    }
    publish();
}

void PersistenceJournal::State::startAttempt(const IntentPtr& intent, const Handler& handler) {
    activeKinds.insert(intent->kind);
    applying.insert(intent->id);
    attemptFailureReasons.erase(intent->id);
    attemptRejections.erase(intent->id);
    auto& writer = writers[intent->kind];
    if (!writer) writer = makeQueue(".journal-apply." + intent->kind);
    workGroup.enter();
    writer->asyncAfter(kApplyDelaySeconds, [this, handler, intent] {
        bool applied = false;
        CPULedger::shared().measure(CPULedger::journal, [&] {
            try {
                applied = handler(intent->id, intent->payload);
            } catch (const std::exception& error) {
                // Handlers report failure by their result; one that throws is treated alike
                // rather than ending the process at every launch that replays it.
                Log::line("journal-handler-threw", {{"kind", intent->kind}, {"id", intent->id.uuidString()},
                                                    {"error", error.what()}});
            } catch (...) {
                Log::line("journal-handler-threw", {{"kind", intent->kind}, {"id", intent->id.uuidString()}});
            }
        });
        queue->async([this, intent, applied] {
            if (closing) return;
            CPULedger::shared().measure(CPULedger::journal, [&] { finishAttempt(intent, applied); });
        });
    });
}

void PersistenceJournal::State::finishAttempt(const IntentPtr& intent, bool applied) {
    const Uuid id = intent->id;
    applying.erase(id);
    activeKinds.erase(intent->kind);
    if (auto rejection = attemptRejections.find(id); rejection != attemptRejections.end()) {
        const ApplyFailureReason reason = rejection->second;
        attemptRejections.erase(rejection);
        if (!setAsidePending(intent, rawValue(reason))) attemptFailureReasons.try_emplace(id, reason);
    } else if (applied) {
        // A completion that cannot be written leaves the intent pending: it is applied again.
        (void)complete(id);
    }
    if (!pending.contains(id)) {
        retries.erase(id);
        failureReasons.erase(id);
        if (applied) wakeWaiting(intent->kind);
    } else {
        auto reason = attemptFailureReasons.find(id);
        noteFailedAttempt(id, reason != attemptFailureReasons.end() ? reason->second : ApplyFailureReason::destinationFailed);
    }
    attemptFailureReasons.erase(id);
    schedule(intent->kind);
    publish();
    workGroup.leave();
}

void PersistenceJournal::State::noteFailedAttempt(const Uuid& id, ApplyFailureReason reason) {
    failureReasons[id] = reason;
    Retry& retry = retries[id];
    retry.failures = std::min(retry.failures + 1, kMaximumFailures);
    retry.eligibleAt = clock.uptime() + backoffSeconds(retry.failures);
    retry.roomAtFailure.reset();
    if (const std::optional<std::uint64_t> room = DurableIO::roomOnDisk(directory); room && *room < shortOfRoomBytes) {
        retry.roomAtFailure = room;
    }
}

void PersistenceJournal::State::wakeForRoom() {
    const double now = clock.uptime();
    std::optional<std::uint64_t> room;
    for (auto& [id, retry] : retries) {
        if (!retry.roomAtFailure || retry.eligibleAt <= now) continue;
        if (!room && !(room = DurableIO::roomOnDisk(directory))) return;
        if (*room < *retry.roomAtFailure + roomReturnedBytes) continue;
        retry.eligibleAt = now;
        retry.roomAtFailure.reset();
    }
}

void PersistenceJournal::State::wakeWaiting(const std::string& kind) {
    const double now = clock.uptime();
    for (auto& [id, retry] : retries) {
        if (retry.eligibleAt <= now) continue;
        auto intent = pending.find(id);
        auto reason = failureReasons.find(id);
        if (intent == pending.end() || intent->second->kind != kind || reason == failureReasons.end() ||
            reason->second != ApplyFailureReason::destinationFailed) {
            continue;
        }
        retry.eligibleAt = now;
    }
}

std::expected<void, PersistenceJournal::Error> PersistenceJournal::State::complete(const Uuid& id) {
    if (!pending.contains(id)) return {};
    if (loadFailed) return std::unexpected(Error::of(Failure::corrupt));
    auto appended = lockedOperation([&] { return appendLocked(nullptr, id); });
    if (!appended) {
        // No room for the completion line (or no writing at all): rewrite the file without the
        // intent instead. The first error is dropped.
        auto compacted = lockedOperation([&] { return compactLocked(id); });
        if (!compacted) return compacted;
    }
    pending.erase(id);
    publish();
    return {};
}

void PersistenceJournal::State::setAsideUnadmitted(const IntentPtr& intent, std::string_view reason) {
    const bool saved = appendRejected(*intent, reason).has_value();
    ++rejectedCount;
    unadmitted.erase(intent->id);
    Log::line("journal-intent-rejected",
              {{"id", intent->id.uuidString()}, {"kind", intent->kind}, {"reason", reason}, {"saved", saved}});
    if (auto callback = admissionCallbacks.find(intent->id); callback != admissionCallbacks.end()) {
        AdmissionCallback call = std::move(callback->second);
        admissionCallbacks.erase(callback);
        call(false);
    }
}

bool PersistenceJournal::State::setAsidePending(const IntentPtr& intent, std::string_view reason) {
    if (loadFailed) return false;
    if (!rejectedIds.contains(intent->id)) {
        // Written once: if the completion below fails, the next attempt only retries that.
        auto saved = appendRejected(*intent, reason);
        if (!saved) {
            // A rejected file at its bound keeps nothing more: the intent then stays in the
            // journal, where it is not lost, and is set aside once the file has room again.
            if (saved.error() == Error::of(Failure::capacity) && heldAside.insert(intent->id).second) {
                Log::line("journal-intent-held",
                          {{"id", intent->id.uuidString()}, {"kind", intent->kind}, {"reason", reason},
                           {"rejectedFile", "full"}});
            }
            return false;
        }
        heldAside.erase(intent->id);
        rejectedIds.insert(intent->id);
        ++rejectedCount;
        Log::line("journal-intent-rejected", {{"id", intent->id.uuidString()},
                                              {"kind", intent->kind},
                                              {"reason", reason},
                                              {"saved", true}});
    }
    if (!complete(intent->id)) return false;
    // Out of the journal for good: the mark only kept a retried completion from writing the
    // rejected line twice, and would otherwise grow with every intent ever set aside.
    rejectedIds.erase(intent->id);
    return true;
}

std::int64_t PersistenceJournal::State::failureCount() const {
    auto count = static_cast<std::int64_t>(unadmitted.size() + preparing.size());
    if (loadFailed) ++count;
    if (storageUnavailable && !loadFailed && unadmitted.empty()) ++count;
    return count;
}

std::int64_t PersistenceJournal::State::checkpointNow() {
    if (storageUnavailable) refresh();
    admitAllUnadmitted();
    publish();
    schedule(std::nullopt);
    std::lock_guard lock(stateLock);
    return queuedAdmissions + failureCount();
}

void PersistenceJournal::State::retryTick() {
    wakeForRoom();
    if (!loadFailed) {
        // A corrupt file found here is only unavailable storage; the next refresh decides.
        storageUnavailable = !lockedOperation(nullptr).has_value();
    }
    admitAllUnadmitted();
    publish();
    schedule(std::nullopt);
}

}  // namespace burlix
