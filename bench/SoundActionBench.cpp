// The two sound-action exchanges that a user waits on: a dictation command to an application
// that answers at once (goal: median under 1 ms), and a Talon window action through a trivial
// `quillet` (goal: under 20 ms). Each iteration's time is kept; "p50_ms" is the median.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Burlix/actions/QuennivarCancellationClient.h"
#include "Burlix/actions/TalonWindowAction.h"
#include "Platform/Clock.h"
#include "Platform/Files.h"
#include "Platform/Sockets.h"

namespace burlix {
namespace {

std::filesystem::path benchFolder() {
    const auto folder = std::filesystem::temp_directory_path() / ("burlix-action-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    return folder;
}

void reportMedian(benchmark::State& state, std::vector<double>& seconds) {
    if (seconds.empty()) return;
    std::nth_element(seconds.begin(), seconds.begin() + static_cast<std::ptrdiff_t>(seconds.size() / 2), seconds.end());
    state.counters["p50_ms"] = seconds[seconds.size() / 2] * 1000.0;
}

void DictationExchange(benchmark::State& state) {
    const auto socket = benchFolder() / "events.sock";
    auto listener = sockets::bind(sockets::Kind::stream, socket, 103, 0600);
    if (!listener) {
        state.SkipWithError("cannot bind the application's socket");
        return;
    }
    std::atomic<bool> stopping = false;
    // The application: every connection gets its reply as soon as the request line is in.
    std::thread application([&] {
        while (!stopping) {
            pollfd watched{listener->get(), POLLIN, 0};
            if (::poll(&watched, 1, 100) <= 0) continue;
            auto connection = sockets::accept(listener->get());
            if (!connection) continue;
            char buffer[4096];
            std::string seen;
            while (seen.find('\n') == std::string::npos) {
                const ssize_t got = ::read(connection->get(), buffer, sizeof buffer);
                if (got <= 0) break;
                seen.append(buffer, static_cast<std::size_t>(got));
            }
            (void)sockets::sendAll(connection->get(), "{\"result\":\"canceled\"}\n");
        }
    });
    std::vector<double> seconds;
    for (auto _ : state) {
        const double start = Clock::system().uptime();
        const auto reply = QuennivarCancellationClient::send(start + 1.0, socket, "cancel_utterance", std::nullopt);
        seconds.push_back(Clock::system().uptime() - start);
        if (reply.result != QuennivarCancellationResult::canceled) state.SkipWithError("the exchange failed");
    }
    stopping = true;
    application.join();
    std::filesystem::remove(socket);
    reportMedian(state, seconds);
}
BENCHMARK(DictationExchange)->UseRealTime()->Unit(benchmark::kMicrosecond);

void TrivialTalonHelper(benchmark::State& state) {
    const auto quillet = benchFolder() / "quillet";
    {
        UniqueFd file(::open(quillet.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700));
        const std::string script = "#!/bin/sh\necho BURLIX_WINDOW_COMPLETED\n";
        if (!file || ::write(file.get(), script.data(), script.size()) != static_cast<ssize_t>(script.size())) {
            state.SkipWithError("cannot write the helper");
            return;
        }
    }
    std::vector<double> seconds;
    for (auto _ : state) {
        const double start = Clock::system().uptime();
        const auto result = TalonWindowActions::run(TalonWindowAction::toggleRecentWindows, start + 1.0, quillet, {});
        seconds.push_back(Clock::system().uptime() - start);
        if (result != TalonWindowActionResult::completed) state.SkipWithError("the helper did not complete");
    }
    std::filesystem::remove(quillet);
    reportMedian(state, seconds);
}
BENCHMARK(TrivialTalonHelper)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace burlix
