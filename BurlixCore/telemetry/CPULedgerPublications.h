#pragma once
// The CPU ledger as the registry of the change counters that published values carry: a label
// becomes `CPULedger::publisher(label)`, so the ledger reports every counted assignment.
#include <string_view>

#include "BurlixCore/telemetry/CPULedger.h"
#include "Platform/Published.h"

namespace burlix {

class CPULedgerPublications final : public PublicationCounters {
public:
    explicit CPULedgerPublications(CPULedger& ledger) : ledger_(ledger) {}

    // The registry over `CPULedger::shared()`; created on first use, lives for the process.
    static CPULedgerPublications& shared();

    // Takes the ledger's lock; any thread.
    PublicationCounter counter(std::string_view label) override;

private:
    CPULedger& ledger_;
};

}  // namespace burlix
