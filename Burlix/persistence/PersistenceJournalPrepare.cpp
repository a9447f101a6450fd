// Prepared intents: submissions whose final payload a transformation makes first. The table
// lives on the journal queue; transformations run on the preparation queue, one at a time.
#include <algorithm>
#include <exception>

#include "BurlixCore/telemetry/CPULedger.h"
#include "Burlix/persistence/PersistenceJournalState.h"

namespace burlix {

void PersistenceJournal::State::schedulePreparations() {
    const double now = clock.uptime();
    for (auto& [id, preparation] : preparing) {
        if (preparation.running || now < preparation.eligibleAt) continue;
        preparation.running = true;
        workGroup.enter();
        preparationQueue->async([this, id = id, intent = preparation.intent, transform = preparation.transform] {
            std::optional<std::string> payload;
            CPULedger::shared().measure(CPULedger::journal, [&] {
                try {
                    payload = transform(intent->payload);
                } catch (...) {
                    payload.reset();  // a transformation that throws has failed, like one that says so
                }
            });
            queue->async([this, id, payload = std::move(payload)]() mutable {
                if (closing) return;
                CPULedger::shared().measure(CPULedger::journal, [&] { finishPreparation(id, std::move(payload)); });
            });
        });
    }
}

void PersistenceJournal::State::finishPreparation(const Uuid& id, std::optional<std::string> payload) {
    auto found = preparing.find(id);
    if (found == preparing.end()) {
        workGroup.leave();
        return;
    }
    Preparation& preparation = found->second;
    if (!payload) {
        preparation.running = false;
        preparation.failures = std::min(preparation.failures + 1, 64);
        preparation.eligibleAt = clock.uptime() + backoffSeconds(preparation.failures);
    } else {
        const IntentPtr submitted = preparation.intent;
        preparing.erase(found);
        auto intent = std::make_shared<const Intent>(
            Intent{submitted->id, submitted->kind, submitted->at, std::move(*payload), std::nullopt});
        unadmitted[id] = intent;
        admit(intent);
        schedule(intent->kind);
    }
    publish();
    workGroup.leave();
}

}  // namespace burlix
