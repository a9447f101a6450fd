#include "BurlixCore/support/ServiceStarts.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Log.h"

namespace burlix::ServiceStarts {

namespace {

struct Failure {
    std::string service;
    std::string reason;
};

struct Registry {
    std::mutex lock;
    std::vector<Failure> failures;  // guarded by lock
};

// Never destroyed: services may report from their own threads while the process ends.
Registry& registry() {
    static auto* const shared = new Registry();
    return *shared;
}

// Lists the failure; true when the service was not listed yet.
bool list(std::string_view service, std::string_view reason) {
    Registry& shared = registry();
    std::lock_guard guard(shared.lock);
    const auto found = std::find_if(shared.failures.begin(), shared.failures.end(),
                                    [&](const Failure& failure) { return failure.service == service; });
    if (found != shared.failures.end()) {
        // A retry that fails again is not news; its latest reason is kept.
        found->reason = std::string(reason);
        return false;
    }
    shared.failures.push_back({std::string(service), std::string(reason)});
    return true;
}

}  // namespace

void failed(std::string_view service, std::string_view reason) {
    if (list(service, reason)) Log::line("Service " + std::string(service) + " didn't start: " + std::string(reason));
}

void failedQuietly(std::string_view service, std::string_view reason) { (void)list(service, reason); }

void started(std::string_view service) {
    Registry& shared = registry();
    std::lock_guard guard(shared.lock);
    std::erase_if(shared.failures, [&](const Failure& failure) { return failure.service == service; });
}

json::Value failuresJSON() {
    Registry& shared = registry();
    std::lock_guard guard(shared.lock);
    json::Value failures = json::Value::array();
    for (const Failure& failure : shared.failures) {
        failures.push_back({{"service", failure.service}, {"reason", failure.reason}});
    }
    return failures;
}

}  // namespace burlix::ServiceStarts
