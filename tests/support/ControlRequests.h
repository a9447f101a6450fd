#pragma once
// Control-socket requests as JSON for the program tests: a request asked again while the program
// is still in its launch recovery.
#include <poll.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "tests/support/ControlClient.h"

namespace burlix::test {

// How long a program test waits for the program's answer to a request: a loaded machine can keep
// the program busy for many seconds (a missed call's save explains the clip first), and an answer
// read after its wait would be taken for the next request's.
inline constexpr std::chrono::seconds programAnswerLimit{60};

// One request; until launch recovery is over the socket answers "Recovery in progress", and the
// request is asked again (for 30 s at most) after a twentieth of a second in which the client
// only listens: asked back to back, the program would spend on answering the core its recovery
// needs. The last answer; null when none could be read.
inline nlohmann::json askPastRecovery(ControlClient& client, const nlohmann::json& request) {
    nlohmann::json answer;
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < deadline;) {
        const auto line = client.request(request.dump(), programAnswerLimit);
        answer = line ? nlohmann::json::parse(*line, nullptr, false) : nlohmann::json();
        if (!answer.is_object() || answer.value("error", "") != "Recovery in progress") break;
        pollfd spoken{client.fd(), POLLIN, 0};
        (void)::poll(&spoken, 1, 50);
    }
    return answer;
}

}  // namespace burlix::test
