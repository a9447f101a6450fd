// The false-positives queue and the pass over the pending-verdicts store that the controller's
// start and quit run on it.
#include <string>

#include "Platform/Bundle.h"
#include "Burlix/persistence/PersistenceJournal.h"
#include "Burlix/review/DeferredPersistenceQueue.h"
#include "Burlix/review/FalsePositiveLog.h"
#include "Burlix/review/PendingVerdictsReplay.h"
#include "Platform/Dispatch.h"

namespace burlix::FalsePositiveLog {

std::shared_ptr<SerialQueue> queue() {
    // Leaked on purpose: queued work may outlive the statics at exit.
    static auto* const instance = new std::shared_ptr<SerialQueue>(
        std::make_shared<SerialQueue>(std::string(Bundle::identifier) + ".false-positives"));
    return *instance;
}

std::shared_ptr<DeferredPersistenceQueue> deferredMetadata() {
    static auto* const instance = new std::shared_ptr<DeferredPersistenceQueue>(std::make_shared<DeferredPersistenceQueue>(queue()));
    return *instance;
}

PendingVerdictsReplay& pendingReplay() {
    static auto* const instance = new PendingVerdictsReplay(
        PendingVerdictsStore::shared(), queue(),
        [](const Uuid& id, std::string_view payload) { return applyJournalVerdict(id, payload, &PersistenceJournal::shared()); },
        [] { PersistenceJournal::shared().replay(); }, deferredMetadata());
    return *instance;
}

void replayPending() { pendingReplay().replayPending(); }

void flushPendingAsync(std::function<void()> done) {
    pendingReplay().flushPendingAsync([done = std::move(done)] { MainActor::async(done); });
}

}  // namespace burlix::FalsePositiveLog
