#pragma once
// ServiceStarts: the process's services whose start failed, with the reason each gave, as the
// control socket's "status" shows them under "failedServices". A service that fails is logged
// once ("[Burlix] Service NAME didn't start: REASON"), not again on each retry, and the rest of
// the program runs on without it; a later successful start of the same service takes it off
// the list (and a later failure is logged again).
//
// Threads: any thread; one lock, held only while the list is read or changed.
#include <string_view>

#include "Platform/Json.h"

namespace burlix::ServiceStarts {

// `service` could not start because of `reason`.
void failed(std::string_view service, std::string_view reason);
// The same, for a service that has logged the failure in its own words already: only listed.
void failedQuietly(std::string_view service, std::string_view reason);
// `service` started: it is no longer listed.
void started(std::string_view service);
// [{"service": NAME, "reason": TEXT}, …] in the order the services first failed; [] when none.
json::Value failuresJSON();

}  // namespace burlix::ServiceStarts
