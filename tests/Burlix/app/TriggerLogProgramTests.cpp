// The running program's trigger log, end to end: with uploads on and a device key, a pop heard
// while the service cannot be reached waits in the outbox; the next launch, with the service
// there, sends it; and the "cpu" report charges the window's own work to "ui".
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/Burlix/app/ListeningProgram.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace trigger_log_program_tests {
namespace {

using Json = nlohmann::json;
using test::ListeningProgram;
using test::LoopbackHttpServer;
using test::reply;

// The pop lines among newline-delimited JSON lines.
std::vector<Json> popLines(const std::string& text) {
    std::vector<Json> pops;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const Json parsed = Json::parse(line, nullptr, false);
        if (parsed.is_object() && parsed.value("sound", "") == "pop") pops.push_back(parsed);
    }
    return pops;
}

std::string readAll(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(TriggerLogProgram, APopWaitsOfflineAndTheNextLaunchSendsIt) {
    ListeningProgram road("trigger-log-road");
    if (!road.skip.empty()) GTEST_SKIP() << road.skip;
    const auto folder = road.home.path() / ".local/share/Burlix/Trigger Log";
    std::filesystem::create_directories(folder);
    test::writeFile(folder / "token", "device-key\n");
    ASSERT_EQ(::chmod((folder / "token").c_str(), 0600), 0);
    const auto outbox = folder / "outbox.ndjson";

    // Offline: nothing listens on port 1 of the loopback address.
    ::setenv("BURLIX_TRIGGER_LOG_URL", "http://127.0.0.1:1/", 1);
    ASSERT_NO_FATAL_FAILURE(road.listen("Verdicts", Json{{"triggerLogEnabled", true}}));
    std::vector<Json> waiting;
    test::FedSound fed = road.feedUntilHeard([&] {
        waiting = popLines(readAll(outbox));
        return !waiting.empty();
    });
    fed.feeder.request_stop();
    fed.feeder.join();
    road.quit();
    ASSERT_FALSE(waiting.empty()) << fed.drops << road.program->err() << test::filesUnder(road.home.path());
    const std::string popID = waiting[0].value("id", "");
    EXPECT_FALSE(popID.empty());

    // Online: the service takes every batch; the launch's upload delivers the waiting line.
    LoopbackHttpServer service(LoopbackHttpServer::RequestHandler([](const LoopbackHttpServer::Received& request) {
        if (request.target == "/burlix/clock") return LoopbackHttpServer::Reply{.status = 404};
        return LoopbackHttpServer::Reply{.body = "{}"};
    }));
    ::setenv("BURLIX_TRIGGER_LOG_URL", service.url().c_str(), 1);
    road.program.emplace(std::vector<std::string>{}, road.home.path(),
                         std::vector<std::string>{"DISPLAY=" + road.display.name(), "PULSE_SERVER=" + road.server->address()});
    ASSERT_TRUE(road.program->started());
    ASSERT_TRUE(road.program->waitForLine("Control socket listening")) << road.program->err();
    road.client.emplace(road.program->socketPath());
    std::vector<Json> sent;
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         sent.empty() && std::chrono::steady_clock::now() < deadline;) {
        for (const auto& request : service.received()) {
            if (request.target != "/burlix/triggers") continue;
            EXPECT_EQ(request.header("Authorization"), "Bearer device-key");
            for (auto& line : popLines(request.body)) sent.push_back(std::move(line));
        }
        if (sent.empty()) road.program->readFor(ListeningProgram::pause);
    }
    ASSERT_FALSE(sent.empty()) << road.program->err();
    EXPECT_EQ(sent[0].value("id", ""), popID);

    const Json cpu = reply(*road.client, "cpu");
    EXPECT_GT(cpu["windows"]["sinceLaunch"]["buckets"].value("ui", 0.0), 0.0) << cpu.dump();
    road.quit();
    EXPECT_TRUE(popLines(readAll(outbox)).empty()) << "sent lines leave the outbox";
}

}  // namespace
}  // namespace trigger_log_program_tests
}  // namespace burlix
