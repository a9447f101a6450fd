#pragma once
// ControlStatusProviders: the status objects of services that the control replies embed (the
// echo guard, the clip-folder watcher, the clip recovery store, the capture spool, the
// horse-call extension staging, the comparison journal and the crash-safe clip moves). Each
// service installs its provider once at start-up; until it does, its reading is the service's
// idle status (nothing running, nothing pending).
//
// Providers are set before the control server starts and read on the main actor; each must be
// callable from there and take only the service's own lock.
#include <functional>

#include "Platform/Json.h"

namespace burlix::ControlStatusProviders {

using Provider = std::function<json::Value()>;

// Installed by the services; empty until then.
inline Provider outputEcho;        // {"tapState", "outputRunning", ... 9 keys}
inline Provider clipWatcher;       // {"running", "unavailable", "error"}
inline Provider metadataRecovery;  // {"count", "bytes", "maximumCount", "maximumBytes"[, "error"]}
inline Provider captures;          // {"unjournaled", "pending", "unavailableRoots", "byKind", "oldestAgeSeconds",
                                   //  "rejected", "held", "heldReason"}
inline Provider extensions;        // {"unjournaled", "pending", "unavailableRoots", "oldestAgeSeconds"}
inline Provider comparisons;       // {"unjournaled", ...}
inline Provider moves;             // {"prepared", "applying", "backoff"}

// The readings: the installed provider's answer, else the idle status.
json::Value outputEchoStatus();
json::Value clipWatcherStatus();
json::Value metadataRecoveryStatus();
json::Value capturesStatus();
json::Value extensionsStatus();
json::Value comparisonsStatus();
json::Value movesStatus();

}  // namespace burlix::ControlStatusProviders
