#include "Burlix/app/CPULedgerSampling.h"

#include <map>
#include <memory>
#include <mutex>

#include "Burlix/app/MainLoopObservers.h"
#include "BurlixCore/telemetry/CPULedger.h"
#include "Platform/Dispatch.h"

namespace burlix {

namespace {

struct LedgerSampler {
    std::unique_ptr<SerialQueue> queue;
    std::unique_ptr<Timer> timer;  // after the queue: cancelled first
};

}  // namespace

void startCPULedgerSampling(CPULedger& ledger) {
    // Never destroyed, like the ledgers they tick: a tick may be under way while the process exits.
    static auto* lock = new std::mutex;
    static auto* samplers = new std::map<CPULedger*, LedgerSampler>;
    {
        std::lock_guard guard(*lock);
        LedgerSampler& sampler = (*samplers)[&ledger];
        if (sampler.timer) return;
        sampler.queue = std::make_unique<SerialQueue>("Burlix.cpu-ledger");
        sampler.timer = std::make_unique<Timer>(*sampler.queue, 0.0, 1.0, [&ledger] { ledger.tick(); });
    }
    MainLoopObservers::installOn(ledger);
}

}  // namespace burlix
