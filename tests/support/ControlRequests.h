#pragma once
// Control-socket requests as JSON for the program tests: a request asked again while the program
// is still in its launch recovery.
#include <chrono>

#include <nlohmann/json.hpp>

#include "tests/support/ControlClient.h"

namespace burlix::test {

// One request; until launch recovery is over the socket answers "Recovery in progress", and the
// request is asked again (for 30 s at most). Each answer is awaited for `limit` at most: some
// commands (a missed call's save explains the clip first) take long on a loaded machine, and an
// answer read after its wait would be taken for the next request's. The last answer; null when
// none could be read.
inline nlohmann::json askPastRecovery(ControlClient& client, const nlohmann::json& request,
                                      std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    nlohmann::json answer;
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < deadline;) {
        const auto line = client.request(request.dump(), limit);
        answer = line ? nlohmann::json::parse(*line, nullptr, false) : nlohmann::json();
        if (!answer.is_object() || answer.value("error", "") != "Recovery in progress") break;
    }
    return answer;
}

}  // namespace burlix::test
