#include "Burlix/app/ControlStatusProviders.h"

#include <nlohmann/json.hpp>

namespace burlix::ControlStatusProviders {

namespace {

json::Value read(const Provider& provider, json::Value idle) { return provider ? provider() : std::move(idle); }

}  // namespace

json::Value outputEchoStatus() {
    return read(outputEcho, {{"tapState", "unavailable"},
                             {"outputRunning", false},
                             {"recognizerActiveSeconds", 0.0},
                             {"quietSkippedSeconds", 0.0},
                             {"suppressed", 0},
                             {"passed", 0},
                             {"holdP50Ms", 0.0},
                             {"holdP95Ms", 0.0},
                             {"holdMaxMs", 0.0}});
}

json::Value clipWatcherStatus() { return read(clipWatcher, {{"running", false}, {"unavailable", 0}, {"error", ""}}); }

json::Value metadataRecoveryStatus() {
    // What the recovery store reports before it first publishes.
    return read(metadataRecovery, {{"count", 0},
                                   {"bytes", 0},
                                   {"maximumCount", 512},
                                   {"maximumBytes", 1'073'741'824},
                                   {"error", "unavailable"}});
}

json::Value capturesStatus() {
    return read(captures, {{"unjournaled", 0},
                           {"pending", 0},
                           {"unavailableRoots", 0},
                           {"byKind", {{"capture", 0}}},
                           {"oldestAgeSeconds", 0.0},
                           {"rejected", 0},
                           {"dropped", 0},
                           {"reserveBytes", 0},
                           {"reserveShort", 0},
                           {"reserveUnavailable", 0},
                           {"reserveUnavailableReason", ""},
                           {"lost", 0},
                           {"lostReason", ""},
                           {"candidatesWaiting", 0},
                           {"held", 0},
                           {"heldReason", ""}});
}

json::Value extensionsStatus() {
    return read(extensions,
                {{"unjournaled", 0}, {"pending", 0}, {"unavailableRoots", 0}, {"oldestAgeSeconds", 0.0}, {"rejected", 0}});
}

json::Value comparisonsStatus() { return read(comparisons, {{"unjournaled", 0}}); }

json::Value movesStatus() { return read(moves, {{"prepared", 0}, {"applying", 0}, {"backoff", 0}}); }

}  // namespace burlix::ControlStatusProviders
