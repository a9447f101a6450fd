// The journal object: construction, the shared instance, and the public operations, each of
// which hands its work to the journal queue (PersistenceJournalApply.cpp does the work).
#include "Burlix/persistence/PersistenceJournal.h"

#include <cstdio>
#include <cstdlib>

#include "BurlixCore/telemetry/CPULedger.h"
#include "Burlix/persistence/PersistenceJournalState.h"
#include "BurlixCore/support/TestRun.h"
#include "Platform/Bundle.h"

namespace burlix {

namespace {

[[noreturn]] void misuse(const char* operation) {
    std::fprintf(stderr, "[Burlix] PersistenceJournal.%s called on the main thread: it blocks on the disk\n", operation);
    std::abort();
}

template <class Work>
decltype(auto) charged(Work&& work) {
    return CPULedger::shared().measure(CPULedger::journal, std::forward<Work>(work));
}

}  // namespace

PersistenceJournal::State::State(std::filesystem::path journalDirectory, std::int64_t maximum, const Clock& journalClock,
                                 std::shared_ptr<Executor> target)
    : clock(journalClock),
      directory(std::move(journalDirectory)),
      url(directory / "intents.ndjson"),
      lockURL(directory / ".journal.lock"),
      rejectedURL(directory / "rejected.ndjson"),
      maximumBytes(maximum),
      labelPrefix(Bundle::infoValue("CFBundleIdentifier").value_or("Burlix")),
      executor(std::move(target)) {
    queue = makeQueue(".journal");
    preparationQueue = makeQueue(".journal-prepare");
}

std::unique_ptr<SerialQueue> PersistenceJournal::State::makeQueue(const std::string& suffix) const {
    if (executor) return std::make_unique<SerialQueue>(labelPrefix + suffix, executor);
    return std::make_unique<SerialQueue>(labelPrefix + suffix);
}

void PersistenceJournal::State::onQueue(std::function<void()> work) {
    queue->async([this, work = std::move(work)] {
        if (closing) return;
        charged(work);
    });
}

PersistenceJournal::PersistenceJournal(std::filesystem::path directory, std::int64_t maximumBytes,
                                       bool loadAsynchronously, const Clock& clock, std::shared_ptr<Executor> executor)
    : state_(std::make_unique<State>(std::move(directory), maximumBytes, clock, std::move(executor))) {
    State* state = state_.get();
    auto initialLoad = [state] {
        charged([state] { state->loadInitialState(); });
        state->loaded = true;
        state->initialLoad.count_down();
    };
    if (loadAsynchronously) {
        state->queue->async(std::move(initialLoad));
    } else {
        initialLoad();
    }
}

PersistenceJournal::~PersistenceJournal() {
    State& state = *state_;
    std::map<std::string, std::unique_ptr<SerialQueue>> writers;
    state.queue->sync([&state, &writers] {
        state.closing = true;
        state.retryTimer.reset();  // on its own queue: certain not to fire again
        writers.swap(state.writers);
    });
    // Each queue waits for the closure it is running (a handler, a transformation) and drops
    // the rest; results they hand to the journal queue find it closing.
    writers.clear();
    state.preparationQueue.reset();
    state.queue.reset();
}

PersistenceJournal& PersistenceJournal::shared() {
    // Never destroyed: apply queues may still run while the process exits.
    static PersistenceJournal* journal =
        new PersistenceJournal(TestRun::applicationSupport() / "Burlix" / "Journal", sharedMaximumBytes, true);
    return *journal;
}

const std::filesystem::path& PersistenceJournal::directory() const { return state_->directory; }
std::filesystem::path PersistenceJournal::url() const { return state_->url; }
std::filesystem::path PersistenceJournal::rejectedURL() const { return state_->rejectedURL; }

void PersistenceJournal::waitForInitialLoad() const {
    if (state_->loaded) return;
    state_->queue->executor()->wait(state_->initialLoad);
}

void PersistenceJournal::registerHandler(std::string_view kind, Handler apply) {
    State& state = *state_;
    state.queue->sync([&state, kind, &apply] {
        charged([&] {
            state.handlers.insert_or_assign(std::string(kind), std::move(apply));
            state.publish();
        });
    });
}

void PersistenceJournal::markHandlersRegistered() {
    State& state = *state_;
    state.onQueue([&state] { state.handlersComplete = true; });
}

namespace {

IntentPtr newIntent(const PersistenceJournal::State& state, std::string_view kind, std::string payload,
                    const Uuid& id = Uuid::random()) {
    return std::make_shared<const PersistenceJournal::Intent>(
        PersistenceJournal::Intent{id, std::string(kind), state.clock.now(), std::move(payload), std::nullopt});
}

// An invalid kind can never be written: the intent is set aside at once, and the caller's
// callback, if any, hears false once.
void refuseInvalidKind(PersistenceJournal::State& state, IntentPtr intent,
                       PersistenceJournal::AdmissionCallback onAdmitted = {}) {
    state.onQueue([&state, intent = std::move(intent), onAdmitted = std::move(onAdmitted)]() mutable {
        if (onAdmitted) state.admissionCallbacks[intent->id] = std::move(onAdmitted);
        state.setAsideUnadmitted(intent, "invalid-kind");
        state.publish();
    });
}

// A submission handed to the journal queue counts as not yet durable from this moment, and as
// queued until the queue takes it up.
void countQueued(PersistenceJournal::State& state) {
    std::lock_guard lock(state.stateLock);
    ++state.queuedAdmissions;
    ++state.summaryFailures;
}

void takenUp(PersistenceJournal::State& state) {
    std::lock_guard lock(state.stateLock);
    --state.queuedAdmissions;
}

// Hands `arrival` to the journal queue: it waits with the others that arrive before the queue
// takes them up, and is written in one group with them.
void arrive(PersistenceJournal::State& state, PersistenceJournal::State::Arrival arrival) {
    {
        std::lock_guard lock(state.stateLock);
        if (arrival.mode != PersistenceJournal::State::Arrival::Mode::synchronous) {
            ++state.queuedAdmissions;
            ++state.summaryFailures;
        }
        state.arrivals.push_back(std::move(arrival));
    }
    state.onQueue([&state] { state.takeUpArrivals(); });
}

}  // namespace

Uuid PersistenceJournal::submit(std::string_view kind, std::string payload, Handler apply,
                                AdmissionCallback onAdmitted) {
    State& state = *state_;
    IntentPtr intent = newIntent(state, kind, std::move(payload));
    const Uuid id = intent->id;
    if (!isValidKind(kind)) {
        refuseInvalidKind(state, std::move(intent), std::move(onAdmitted));
        return id;
    }
    State::Arrival arrival;
    arrival.mode = State::Arrival::Mode::submit;
    arrival.intent = std::move(intent);
    arrival.apply = std::move(apply);
    arrival.onAdmitted = std::move(onAdmitted);
    arrive(state, std::move(arrival));
    return id;
}

Uuid PersistenceJournal::submitPrepared(std::string_view kind, std::string payload, Handler apply, Transform prepare) {
    State& state = *state_;
    IntentPtr intent = newIntent(state, kind, std::move(payload));
    const Uuid id = intent->id;
    if (!isValidKind(kind)) {
        refuseInvalidKind(state, std::move(intent));
        return id;
    }
    countQueued(state);
    state.onQueue([&state, intent, apply = std::move(apply), prepare = std::move(prepare)]() mutable {
        if (apply) state.handlers.insert_or_assign(intent->kind, std::move(apply));
        state.preparing[intent->id] = State::Preparation{intent, std::move(prepare), false, 0, 0};
        takenUp(state);
        state.schedulePreparations();
        state.publish();
    });
    return id;
}

void PersistenceJournal::submitDurably(std::string_view kind, std::string payload, const Uuid& id, Handler apply,
                                       std::function<void(std::expected<Uuid, Failure>)> done) {
    State::Arrival arrival;
    arrival.mode = State::Arrival::Mode::durable;
    arrival.kind = std::string(kind);
    arrival.payload = std::move(payload);
    arrival.id = id;
    arrival.apply = std::move(apply);
    arrival.done = std::move(done);
    arrive(*state_, std::move(arrival));
}

std::expected<Uuid, PersistenceJournal::Failure> PersistenceJournal::submitDurably(std::string_view kind,
                                                                                    std::string payload,
                                                                                    const Uuid& id, Handler apply) {
    std::latch answered{1};
    std::expected<Uuid, Failure> outcome = std::unexpected(Failure::unavailable);
    submitDurably(kind, std::move(payload), id, std::move(apply), [&](std::expected<Uuid, Failure> result) {
        outcome = result;
        answered.count_down();
    });
    state_->queue->executor()->wait(answered);
    return outcome;
}

std::expected<Uuid, PersistenceJournal::Failure> PersistenceJournal::appendSynchronously(std::string_view kind,
                                                                                          std::string payload,
                                                                                          const Uuid& id) {
    if (MainActor::isCurrent()) misuse("appendSynchronously");
    State& state = *state_;
    std::expected<Uuid, Failure> outcome = std::unexpected(Failure::unavailable);
    State::Arrival arrival;
    arrival.mode = State::Arrival::Mode::synchronous;
    arrival.kind = std::string(kind);
    arrival.payload = std::move(payload);
    arrival.id = id;
    arrival.done = [&outcome](std::expected<Uuid, Failure> result) { outcome = result; };
    {
        std::lock_guard lock(state.stateLock);
        state.arrivals.push_back(std::move(arrival));
    }
    // Whichever turn of the queue takes the arrival up answers it; this one runs after it.
    state.queue->sync([&state] {
        charged([&state] {
            if (!state.closing) state.takeUpArrivals();
        });
    });
    return outcome;
}

std::expected<void, PersistenceJournal::Error> PersistenceJournal::completeSynchronously(const Uuid& id) {
    if (MainActor::isCurrent()) misuse("completeSynchronously");
    State& state = *state_;
    return state.queue->sync([&] { return charged([&] { return state.complete(id); }); });
}

void PersistenceJournal::recordFailureReason(const Uuid& id, ApplyFailureReason reason) {
    State& state = *state_;
    state.onQueue([&state, id, reason] {
        if (state.applying.contains(id)) state.attemptFailureReasons[id] = reason;
    });
}

void PersistenceJournal::recordPermanentFailure(const Uuid& id, ApplyFailureReason reason) {
    State& state = *state_;
    state.onQueue([&state, id, reason] {
        if (state.applying.contains(id)) state.attemptRejections[id] = reason;
    });
}

void PersistenceJournal::startRetrying() {
    State& state = *state_;
    state.onQueue([&state] {
        if (state.retryTimer) return;
        state.retryTimer = std::make_unique<Timer>(*state.queue, 5.0, 5.0, [&state] {
            if (state.closing) return;
            charged([&state] { state.retryTick(); });
        });
    });
}

void PersistenceJournal::replay() {
    State& state = *state_;
    state.onQueue([&state] {
        state.refresh();
        state.schedule(std::nullopt);
    });
}

void PersistenceJournal::checkpoint(std::function<void(std::int64_t)> done) {
    State& state = *state_;
    state.onQueue([&state, done = std::move(done)] {
        const std::int64_t outstanding = state.checkpointNow();
        if (done) done(outstanding);
    });
}

std::int64_t PersistenceJournal::checkpointSynchronously() {
    if (MainActor::isCurrent()) misuse("checkpointSynchronously");
    State& state = *state_;
    return state.queue->sync([&state] { return charged([&state] { return state.checkpointNow(); }); });
}

void PersistenceJournal::drain() {
    State& state = *state_;
    state.queue->sync([&state] {
        charged([&state] {
            if (state.closing) return;
            state.refresh();
            state.schedule(std::nullopt);
        });
    });
    // The last attempt leaves the group on the journal queue after handling its result, so
    // the notification, queued behind it there, runs once every result has been processed.
    std::latch idle{1};
    state.workGroup.notify(*state.queue, [&idle] { idle.count_down(); });
    state.queue->executor()->wait(idle);
}

void PersistenceJournal::setWritePointObserver(std::function<void(WritePoint)> observer) {
    State& state = *state_;
    state.queue->sync([&] { state.writePointObserver = std::move(observer); });
}

}  // namespace burlix
