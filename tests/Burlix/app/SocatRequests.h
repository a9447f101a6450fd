#pragma once
// Control-socket requests as a user sends them: one line through socat, the reply filtered by jq.
#include <chrono>
#include <filesystem>
#include <string>

#include "tests/BurlixCore/clips/ClipFileTools.h"

namespace burlix::test {

// One request through socat, its reply filtered by jq (compact output).
inline std::string socatAsk(const std::filesystem::path& socket, const std::string& request, const std::string& filter) {
    return test::runTool("printf '%s\\n' " + test::quoted(request) + " | socat -t 60 - UNIX-CONNECT:" +
                         test::quoted(socket) + " | jq -c " + test::quoted(filter))
        .output;
}

// Asks until `filter` gives `expected` (the program answers "Recovery in progress" at first, and
// a job takes its time) or a minute has passed; the last answer.
inline std::string socatAskUntil(const std::filesystem::path& socket, const std::string& request,
                                 const std::string& filter, const std::string& expected) {
    std::string got;
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         got != expected && std::chrono::steady_clock::now() < deadline;) {
        got = socatAsk(socket, request, filter);
    }
    return got;
}

}  // namespace burlix::test
