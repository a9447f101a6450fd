#include "BurlixCore/telemetry/CPULedgerPublications.h"

namespace burlix {

CPULedgerPublications& CPULedgerPublications::shared() {
    static CPULedgerPublications registry(CPULedger::shared());
    return registry;
}

PublicationCounter CPULedgerPublications::counter(std::string_view label) {
    CPULedger::Counter& counter = ledger_.publisher(label);
    return PublicationCounter{&counter, [](void* target) noexcept { static_cast<CPULedger::Counter*>(target)->add(); }};
}

}  // namespace burlix
