// The built program as an application: started with no mode, no display and no sound server, it
// answers on its control socket from the start, runs one instance per user and quits cleanly.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/Burlix/app/RunningProgram.h"
#include "tests/support/ControlClient.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace application_run_tests {
namespace {

using Json = nlohmann::json;

Json reply(test::ControlClient& client, std::string_view command) {
    const auto line = client.request(std::string(R"({"cmd":")") + std::string(command) + "\"}");
    if (!line) return Json();
    return Json::parse(*line, nullptr, false);
}

// Asks `command` until the reply is ok; the launch's recovery ends within a few seconds.
bool becomesReady(test::ControlClient& client, std::string_view command) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        const Json answer = reply(client, command);
        if (answer.value("ok", false)) return true;
        if (answer.value("error", "") != "Recovery in progress") return false;
    }
    return false;
}

TEST(ApplicationRun, HeadlessApplicationAnswersOnItsSocketAndQuitsWithNothingLeft) {
    test::TempDir home("app-run");
    // Arguments that no mode knows start the application too.
    test::RunningProgram program({"--no-such-mode"}, home.path());
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.waitForLine("Control socket listening")) << program.err();
    EXPECT_NE(program.err().find("[Burlix] No display: windows, menus and clicks are unavailable"), std::string::npos);

    test::ControlClient client(program.socketPath());
    const Json cpu = reply(client, "cpu");
    EXPECT_EQ(cpu.value("ok", false), true) << cpu;
    EXPECT_TRUE(becomesReady(client, "stalls"));
    EXPECT_EQ(reply(client, "journal").value("launchUnavailable", -1), 0);
    // The status comes from the session's own controller: a fresh home listens with the
    // standard model and its default recogniser settings.
    ASSERT_TRUE(becomesReady(client, "status"));
    const Json status = reply(client, "status");
    EXPECT_EQ(status.value("model", ""), "standard") << status;
    EXPECT_TRUE(status.contains("recognizer") && status["recognizer"].is_object()) << status;
    EXPECT_EQ(status.value("modelSettingsLog", Json()), Json::array()) << status;
    EXPECT_EQ(status.value("failedServices", Json()), Json::array()) << status;
    // A model choice over the socket makes the model live and answers with the new status.
    const auto switched = client.request(R"({"cmd":"model","choice":"expanded"})");
    ASSERT_TRUE(switched.has_value());
    const Json expanded = Json::parse(*switched, nullptr, false);
    EXPECT_EQ(expanded.value("ok", false), true) << expanded;
    EXPECT_EQ(expanded.value("model", ""), "expanded") << expanded;
    EXPECT_EQ(reply(client, "status").value("model", ""), "expanded");

    // A second application of the same user says so and leaves the first untouched.
    test::TempDir scratch("app-run-second");
    test::RunningProgram second({}, home.path());
    EXPECT_EQ(second.waitForExit(), 1);
    EXPECT_NE(second.err().find("[Burlix] Burlix is already running"), std::string::npos) << second.err();
    EXPECT_EQ(reply(client, "cpu").value("ok", false), true);

    // The speech feed's socket is there while the program runs (it starts on a queue of its own)
    // and goes with a clean quit, as the control socket does.
    const std::filesystem::path feed = home.path() / ".local/share/burlix/speech.sock";
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         !std::filesystem::exists(feed) && std::chrono::steady_clock::now() < deadline;) {
        (void)reply(client, "cpu");
    }
    EXPECT_TRUE(std::filesystem::exists(feed)) << program.err();

    EXPECT_EQ(reply(client, "quit"), (Json{{"ok", true}}));
    EXPECT_EQ(program.waitForExit(), 0) << program.err();
    EXPECT_FALSE(std::filesystem::exists(program.socketPath()));
    EXPECT_FALSE(std::filesystem::exists(feed)) << "speech.sock was left behind";
}

// A folder left where the speech feed's socket belongs keeps the feed from starting: that is
// said once and listed in the status, and the rest of the program answers and quits as usual.
TEST(ApplicationRun, AServiceThatCannotStartIsListedInTheStatusAndTheRestRuns) {
    test::TempDir home("app-failed-service");
    std::filesystem::create_directories(home.path() / ".local/share/burlix/speech.sock");
    test::RunningProgram program({}, home.path());
    ASSERT_TRUE(program.waitForLine("Control socket listening")) << program.err();
    test::ControlClient client(program.socketPath());
    ASSERT_TRUE(becomesReady(client, "status"));
    Json failed;
    // The feed starts with the runtime services, which may still be on their way.
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         failed.empty() && std::chrono::steady_clock::now() < deadline;) {
        failed = reply(client, "status").value("failedServices", Json::array());
    }
    ASSERT_EQ(failed.size(), 1u) << failed;
    EXPECT_EQ(failed[0].value("service", ""), "speech-feed");
    EXPECT_EQ(failed[0].value("reason", ""), "socket bind failed: EEXIST (File exists)");
    EXPECT_EQ(reply(client, "journal").value("launchUnavailable", -1), 0);

    EXPECT_EQ(reply(client, "quit"), (Json{{"ok", true}}));
    EXPECT_EQ(program.waitForExit(), 0) << program.err();
    const std::string said = "[Burlix] Service speech-feed didn't start";
    const std::string err = program.err();
    EXPECT_NE(err.find(said), std::string::npos) << err;
    EXPECT_EQ(err.find(said), err.rfind(said)) << err;
}

TEST(ApplicationRun, TerminationSignalsQuitThroughTheSameSavingPath) {
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        test::TempDir home("app-signal");
        test::RunningProgram program({}, home.path());
        ASSERT_TRUE(program.waitForLine("Control socket listening")) << program.err();
        ::kill(program.pid(), signal);
        EXPECT_EQ(program.waitForExit(), 0) << program.err();
        EXPECT_FALSE(std::filesystem::exists(program.socketPath()));
    }
}

TEST(ApplicationRun, CorruptJournalStartsListeningWithoutRecovery) {
    test::TempDir home("app-corrupt");
    const auto journal = home.path() / ".local/share/Burlix/Journal";
    std::filesystem::create_directories(journal);
    std::filesystem::permissions(journal, std::filesystem::perms::owner_all);
    std::ofstream(journal / "intents.ndjson") << "this is not a journal record\n";

    test::RunningProgram program({}, home.path());
    ASSERT_TRUE(program.waitForLine("[Burlix] launch recovery unavailable count=1")) << program.err();
    test::ControlClient client(program.socketPath());
    EXPECT_EQ(reply(client, "journal").value("launchUnavailable", -1), 1);
    EXPECT_EQ(reply(client, "stalls"), (Json{{"ok", false}, {"error", "Recovery in progress"}}));
    // The journal refuses every write, so quitting would lose what it cannot take: the quit is
    // refused, and without a display that is said in one line.
    EXPECT_EQ(reply(client, "quit").value("ok", false), true);
    EXPECT_TRUE(program.waitForLine("changes (no display: quit again to retry)")) << program.err();
}

}  // namespace
}  // namespace application_run_tests
}  // namespace burlix
