// The published copy of the journal's state, the status report made from it and the payload
// listings. `publish` runs on the journal queue; everything else here from any thread.
#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "Burlix/persistence/PersistenceJournalState.h"

namespace burlix {

void PersistenceJournal::State::publish() {
    std::erase_if(retries, [this](const auto& entry) { return !pending.contains(entry.first); });
    std::erase_if(failureReasons, [this](const auto& entry) { return !pending.contains(entry.first); });
    std::erase_if(heldAside, [this](const Uuid& id) { return !pending.contains(id); });

    std::map<std::string, std::int64_t> applyingByKind;
    for (const auto& kind : activeKinds) applyingByKind[kind] = 1;
    std::map<std::string, std::int64_t> unhandled;
    for (const auto& [id, intent] : pending) {
        if (!handlers.contains(intent->kind)) ++unhandled[intent->kind];
    }
    std::map<std::string, std::int64_t> preparingByKind;
    std::map<std::string, std::int64_t> preparationFailuresByKind;
    for (const auto& [id, preparation] : preparing) {
        ++preparingByKind[preparation.intent->kind];
        if (preparation.failures > 0) ++preparationFailuresByKind[preparation.intent->kind];
    }
    IntentTable everything = pending;
    for (const auto& [id, intent] : unadmitted) everything.insert_or_assign(id, intent);
    for (const auto& [id, preparation] : preparing) everything.insert_or_assign(id, preparation.intent);
    const std::int64_t failures = failureCount();

    std::lock_guard lock(stateLock);
    summaryRetries = retries;
    summaryFailureReasons = failureReasons;
    summaryApplying = std::move(applyingByKind);
    summaryUnhandled = std::move(unhandled);
    summaryPreparing = std::move(preparingByKind);
    summaryPreparationFailures = std::move(preparationFailuresByKind);
    summaryDurable = pending;
    summaryPending = std::move(everything);
    summaryFailures = queuedAdmissions + failures;
    summaryCorrupt = loadFailed;
    summaryRejected = rejectedCount;
    summaryHeldAside = static_cast<std::int64_t>(heldAside.size());
}

namespace {

std::vector<std::pair<Uuid, std::string>> payloadsOf(const IntentTable& table, std::string_view kind) {
    IntentTable ofKind;
    for (const auto& [id, intent] : table) {
        if (intent->kind == kind) ofKind.emplace(id, intent);
    }
    std::vector<std::pair<Uuid, std::string>> result;
    for (const auto& intent : inJournalOrder(ofKind)) result.emplace_back(intent->id, intent->payload);
    return result;
}

std::int64_t sum(const std::map<std::string, std::int64_t>& counts) {
    std::int64_t total = 0;
    for (const auto& [key, count] : counts) total += count;
    return total;
}

}  // namespace

std::vector<std::pair<Uuid, std::string>> PersistenceJournal::durablePayloads(std::string_view kind) const {
    std::lock_guard lock(state_->stateLock);
    return payloadsOf(state_->summaryDurable, kind);
}

std::vector<std::pair<Uuid, std::string>> PersistenceJournal::pendingPayloads(std::string_view kind) const {
    std::lock_guard lock(state_->stateLock);
    return payloadsOf(state_->summaryPending, kind);
}

PersistenceJournal::Status PersistenceJournal::status() const {
    const State& state = *state_;
    const Clock::Date now = state.clock.now();
    const double uptime = state.clock.uptime();
    std::lock_guard lock(state.stateLock);

    Status status;
    std::optional<Clock::Date> oldest;
    for (const auto& [id, intent] : state.summaryPending) {
        ++status.pending[intent->kind];
        if (!oldest || intent->at < *oldest) oldest = intent->at;
        if (auto retry = state.summaryRetries.find(id); retry != state.summaryRetries.end()) {
            if (retry->second.eligibleAt > uptime) {
                ++status.backoff[intent->kind];
            } else {
                ++status.retrying[intent->kind];
            }
        }
    }
    status.count = static_cast<std::int64_t>(state.summaryPending.size());
    if (oldest && *oldest < now) status.oldestAgeSeconds = std::chrono::duration<double>(now - *oldest).count();
    status.unjournaled = state.summaryFailures;
    status.backoffCount = sum(status.backoff);
    status.retryingCount = sum(status.retrying);
    status.applying = state.summaryApplying;
    status.applyingCount = sum(status.applying);
    status.waitingForHandler = state.summaryUnhandled;
    for (const auto& [id, reason] : state.summaryFailureReasons) ++status.failureReasons[std::string(rawValue(reason))];
    status.preparing = state.summaryPreparing;
    status.preparationCount = sum(status.preparing);
    status.preparationFailures = state.summaryPreparationFailures;
    status.corrupt = state.summaryCorrupt;
    status.rejected = state.summaryRejected;
    status.awaitingSetAside = state.summaryHeldAside;
    return status;
}

nlohmann::json PersistenceJournal::Status::toJSON() const {
    return nlohmann::json{
        {"pending", pending},
        {"count", count},
        {"oldestAgeSeconds", oldestAgeSeconds},
        {"unjournaled", unjournaled},
        {"backoff", backoff},
        {"backoffCount", backoffCount},
        {"applying", applying},
        {"applyingCount", applyingCount},
        {"waitingForHandler", waitingForHandler},
        {"failureReasons", failureReasons},
        {"held", backoff},
        {"heldCount", backoffCount},
        {"retrying", retrying},
        {"retryingCount", retryingCount},
        {"preparing", preparing},
        {"preparationCount", preparationCount},
        {"preparationFailures", preparationFailures},
        {"corrupt", corrupt},
        {"rejected", rejected},
        {"awaitingSetAside", awaitingSetAside},
    };
}

}  // namespace burlix
