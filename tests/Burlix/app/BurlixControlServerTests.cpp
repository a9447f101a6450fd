#include "Burlix/app/BurlixControlServer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <latch>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Burlix/app/ControlStatusProviders.h"
#include "Burlix/persistence/JournalRecovery.h"
#include "Platform/Dispatch.h"
#include "Platform/Log.h"
#include "Platform/Sockets.h"
#include "Platform/Text.h"
#include "tests/Burlix/app/TestController.h"
#include "tests/support/ControlClient.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace burlix_control_server_tests {
namespace {

using namespace std::chrono_literals;

std::string compact(const nlohmann::json& value) { return value.dump(); }

// What a shell command writes to standard output.
std::string outputOf(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return "popen failed";
    std::string output;
    char buffer[256];
    while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) output += buffer;
    ::pclose(pipe);
    return output;
}

std::string failureLine(const std::string& message) { return compact({{"error", message}, {"ok", false}}); }

const std::string usageLine = failureLine(std::string(BurlixControlServer::usageText));
const std::string stallsLine = R"({"ok":true,"stalls":[],"thresholdMs":250})";
const std::string busyLine = failureLine(std::string(BurlixControlServer::busyError));
const std::string idleLine = failureLine(std::string(BurlixControlServer::idleError));

// The server in this process, its main actor on a thread of its own, a test controller and a
// socket in a private folder.
class ControlServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        MainActor::install(mainActor);
        JournalRecovery::isReady = true;
        JournalRecovery::isQuitting = false;
        JournalRecovery::unavailable = 0;
        BurlixControlServer::currentController = [this] { return &controller; };
    }

    void TearDown() override {
        server.reset();
        MainActor::install(nullptr);
        BurlixControlServer::currentController = nullptr;
        BurlixControlServer::cancelSheetsForQuit = nullptr;
        BurlixControlServer::requestTermination = nullptr;
    }

    BurlixControlServer::Options options() const { return {.socketPath = dir / "control.sock", .clock = &clock}; }

    void startServer(BurlixControlServer::Options serverOptions) {
        server = std::make_unique<BurlixControlServer>(std::move(serverOptions));
        server->start();
        server->flush();
        ASSERT_TRUE(server->isListening());
    }
    void startServer() { startServer(options()); }

    test::ControlClient client() { return test::ControlClient(dir / "control.sock"); }

    // Waits until the listener has given `count` clients a slot, so that their deadlines are
    // counted from the fake clock's present reading.
    void awaitSlotsTaken(std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (server->activeClients() != count && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        ASSERT_EQ(server->activeClients(), count);
    }

    // A new client's status is answered, and another's quit ends the server (`terminated` counts
    // the termination it requests).
    void newcomersAreAnsweredUntilQuit(std::latch& terminated) {
        auto asking = client();
        const auto status = asking.request(R"({"cmd":"status"})");
        ASSERT_TRUE(status);
        EXPECT_EQ(nlohmann::json::parse(*status)["ok"], true) << *status;
        auto quitting = client();
        EXPECT_EQ(quitting.request(R"({"cmd":"quit"})"), R"({"ok":true})");
        terminated.wait();
    }

    // Waits until `count` clients are being answered (their lines wait on the main actor).
    void awaitAnswering(std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (server->answeringClients() != count && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        ASSERT_EQ(server->answeringClients(), count);
    }

    std::shared_ptr<ThreadExecutor> mainActor = std::make_shared<ThreadExecutor>("test.main");
    test::TestController controller;
    FakeClock clock;
    test::TempDir dir{"control"};
    std::unique_ptr<BurlixControlServer> server;
};

TEST_F(ControlServerTest, EachLineIsAnsweredWithOneCompactSortedReply) {
    startServer();
    auto connection = client();
    struct Case {
        const char* name;
        std::string line;
        std::string reply;
    };
    std::string deep(600, '[');
    deep += std::string(600, ']');
    const std::vector<Case> cases = {
        {"array", "[1,2]", usageLine},
        {"bare string", "\"status\"", usageLine},
        {"malformed", "{\"cmd\":", usageLine},
        {"no cmd", R"({"verb":"status"})", usageLine},
        {"numeric cmd", R"({"cmd":5})", usageLine},
        {"tab is not blank", "\t", usageLine},
        {"invalid UTF-8", "{\"cmd\":\"st\xff\"}", usageLine},
        {"nesting beyond 512", "{\"cmd\":\"status\",\"x\":" + deep + "}", usageLine},
        {"wrong case", R"({"cmd":"Status"})",
         failureLine("unknown cmd Status; commands: status, sound, recognizer, catch, use, model, shadow, prefs, "
                     "backfill, restoreTags, catalog, comments, views, update, blockers, speechgate")},
        {"stalls", R"({"cmd":"stalls"})", stallsLine},
        {"carriage return kept in the line", "{\"cmd\":\"stalls\"}\r", stallsLine},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        EXPECT_EQ(connection.request(entry.line), entry.reply);
    }
}

TEST_F(ControlServerTest, AnUnknownCommandsReplyRepeatsAtMostAShortPrefixOfItsName) {
    startServer();
    auto connection = client();
    const auto unknown = [](const std::string& echoed) {
        return failureLine("unknown cmd " + echoed +
                           "; commands: status, sound, recognizer, catch, use, model, shadow, prefs, "
                           "backfill, restoreTags, catalog, comments, views, update, blockers, speechgate");
    };
    const auto repeated = [](std::string_view character, std::size_t count) {
        std::string text;
        for (std::size_t index = 0; index < count; ++index) text += character;
        return text;
    };
    const std::size_t limit = BurlixControlServer::unknownCommandEchoCharacters;
    const std::string full(limit, 'a');
    struct Case {
        const char* name;
        std::string command;
        std::string echoed;
    };
    const std::vector<Case> cases = {
        {"short", "Status", "Status"},
        {"exactly the limit", full, full},
        {"one character over", full + "b", full + "… (65 bytes)"},
        {"900 kB", std::string(900'000, 'q'), std::string(limit, 'q') + "… (900000 bytes)"},
        {"two-byte character ends the prefix", std::string(limit - 1, 'a') + "é" + "zz",
         std::string(limit - 1, 'a') + "é… (67 bytes)"},
        {"four-byte characters end the prefix", std::string(limit - 2, 'a') + "\U0001F600\U0001F600z",
         std::string(limit - 2, 'a') + "\U0001F600\U0001F600… (71 bytes)"},
        {"two-byte characters only", repeated("λ", 100), repeated("λ", limit) + "… (200 bytes)"},
        // One user-perceived character of any length: the cut counts code points.
        {"one letter carrying 100 000 combining accents", "e" + repeated("\u0301", 100'000),
         "e" + repeated("\u0301", limit - 1) + "… (200001 bytes)"},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        const auto reply = connection.request(compact({{"cmd", entry.command}}));
        ASSERT_TRUE(reply);
        EXPECT_EQ(*reply, unknown(entry.echoed));
    }
}

TEST_F(ControlServerTest, BlankLinesAreSkippedAndLinesAreCutAtLineFeedsWhereverWritesEnd) {
    startServer();
    auto connection = client();
    // Blank lines: empty, spaces, a carriage return, both mixed. Then two requests in one write.
    ASSERT_TRUE(connection.send("\n   \n\r\n \r \n{\"cmd\":\"stalls\"}\n{\"cmd\":\"x\"}\n"));
    EXPECT_EQ(connection.readLine(), stallsLine);
    const auto second = connection.readLine();
    ASSERT_TRUE(second);
    EXPECT_EQ(nlohmann::json::parse(*second)["error"].get<std::string>().rfind("unknown cmd x;", 0), 0u);
    EXPECT_FALSE(connection.readLine(200ms)) << "blank lines are never answered";

    // One request over three writes is answered once, when its line feed arrives.
    ASSERT_TRUE(connection.send("{\"cmd\""));
    EXPECT_FALSE(connection.readLine(100ms));
    ASSERT_TRUE(connection.send(":\"stalls\"}"));
    EXPECT_FALSE(connection.readLine(100ms));
    ASSERT_TRUE(connection.send("\n"));
    EXPECT_EQ(connection.readLine(), stallsLine);
    EXPECT_FALSE(connection.readLine(100ms));
}

TEST_F(ControlServerTest, TheGateHoldsCommandsBackDuringRecoveryAndWhileQuitting) {
    startServer();
    struct Case {
        bool quitting;
        bool ready;
        const char* command;
        const char* error;  // nullptr: answered
    };
    const std::vector<Case> cases = {
        {false, false, "cpu", nullptr},
        {false, false, "journal", nullptr},
        {false, false, "status", nullptr},
        {false, false, "stalls", "Recovery in progress"},
        {false, false, "sound", "Recovery in progress"},
        {false, false, "Status", "Recovery in progress"},
        {true, true, "sound", "Quitting"},
        {true, true, "stalls", "Quitting"},
        {true, false, "stalls", "Quitting"},
        {true, true, "cpu", nullptr},
        {true, true, "status", nullptr},
        {true, false, "journal", nullptr},
        {false, true, "stalls", nullptr},
    };
    auto connection = client();
    for (const Case& entry : cases) {
        SCOPED_TRACE(std::string(entry.command) + (entry.quitting ? " quitting" : "") + (entry.ready ? " ready" : ""));
        JournalRecovery::isQuitting = entry.quitting;
        JournalRecovery::isReady = entry.ready;
        const auto line = connection.request(nlohmann::json{{"cmd", entry.command}}.dump());
        ASSERT_TRUE(line);
        const auto reply = nlohmann::json::parse(*line);
        if (entry.error == nullptr) {
            EXPECT_EQ(reply["ok"], true) << *line;
        } else {
            EXPECT_EQ(*line, failureLine(entry.error));
        }
    }
    // A caller that passes its own controller is never held back by recovery.
    JournalRecovery::isQuitting = false;
    JournalRecovery::isReady = false;
    EXPECT_EQ(BurlixControlServer::encode(*BurlixControlServer::handleNow(R"({"cmd":"stalls"})", &controller)), stallsLine);
}

// A second launch asks for the window at any moment: while recovering and while quitting too.
TEST_F(ControlServerTest, ShowBringsTheWindowForwardInEveryStateAndSaysWhenThereIsNone) {
    const auto show = [] { return BurlixControlServer::encode(*BurlixControlServer::handleNow(R"({"cmd":"show"})", nullptr)); };
    EXPECT_EQ(show(), failureLine("No window"));
    int shown = 0;
    BurlixControlServer::bringWindowForward = [&shown] { ++shown; };
    for (const auto& [quitting, ready] : {std::pair{false, false}, std::pair{true, true}, std::pair{false, true}}) {
        JournalRecovery::isQuitting = quitting;
        JournalRecovery::isReady = ready;
        EXPECT_EQ(show(), R"({"ok":true})");
    }
    EXPECT_EQ(shown, 3);
    BurlixControlServer::bringWindowForward = nullptr;
    JournalRecovery::isQuitting = false;
}

TEST_F(ControlServerTest, CpuJournalAndStatusRepliesCarryTheirReports) {
    JournalRecovery::unavailable = 1;
    ControlStatusProviders::moves = [] { return nlohmann::json{{"pending", 2}}; };
    controller.settingsLog = {"Model settings standard applied"};
    startServer();
    auto connection = client();

    const auto cpu = nlohmann::json::parse(connection.request(R"({"cmd":"cpu"})").value());
    EXPECT_EQ(cpu["ok"], true);
    EXPECT_EQ(cpu["schemaVersion"], 1);
    for (const char* window : {"10s", "1m", "sinceLaunch"}) EXPECT_TRUE(cpu["windows"].contains(window)) << window;
    EXPECT_TRUE(cpu["windows"]["sinceLaunch"]["buckets"].contains("controlServer"));

    const auto journal = nlohmann::json::parse(connection.request(R"({"cmd":"journal"})").value());
    EXPECT_EQ(journal["ok"], true);
    EXPECT_EQ(journal["launchUnavailable"], 1);
    EXPECT_EQ(journal["count"], 0);
    EXPECT_EQ(journal["moves"], (nlohmann::json{{"pending", 2}}));
    EXPECT_EQ(journal["clipWatcher"], (nlohmann::json{{"running", false}, {"unavailable", 0}, {"error", ""}}));
    EXPECT_EQ(journal["captures"]["byKind"], (nlohmann::json{{"capture", 0}}));
    EXPECT_EQ(journal["comparisons"], (nlohmann::json{{"unjournaled", 0}}));
    EXPECT_EQ(journal["extensions"]["pending"], 0);

    const auto status = nlohmann::json::parse(connection.request(R"({"cmd":"status"})").value());
    EXPECT_EQ(status["ok"], true);
    EXPECT_EQ(status["model"], "standard");
    EXPECT_EQ(status["modelSettingsLog"], (nlohmann::json{"Model settings standard applied"}));
    ControlStatusProviders::moves = nullptr;
}

TEST_F(ControlServerTest, AnUnencodableReplyIsReplacedByTheFallbackAndTheConnectionGoesOn) {
    ControlStatusProviders::outputEcho = [] {
        return nlohmann::json{{"holdMaxMs", std::numeric_limits<double>::infinity()}};
    };
    startServer();
    auto connection = client();
    Log::Capture capture;
    EXPECT_EQ(connection.request(R"({"cmd":"status"})"), std::string(BurlixControlServer::fallbackReply));
    EXPECT_EQ(connection.request(R"({"cmd":"stalls"})"), stallsLine);
    ControlStatusProviders::outputEcho = nullptr;
    ASSERT_FALSE(capture.lines().empty());
    EXPECT_EQ(capture.lines().back().rfind("[Burlix] Control reply isn't JSON: ", 0), 0u);
}

TEST_F(ControlServerTest, ASuccessfulQuitIsAnsweredThenTheConnectionClosesAndTheQuitRuns) {
    std::mutex mutex;
    std::vector<std::string> steps;
    std::latch terminated(1);
    BurlixControlServer::cancelSheetsForQuit = [&] {
        EXPECT_TRUE(MainActor::isCurrent());
        std::lock_guard lock(mutex);
        steps.push_back("cancel sheets");
    };
    BurlixControlServer::requestTermination = [&] {
        {
            std::lock_guard lock(mutex);
            steps.push_back("terminate");
        }
        terminated.count_down();
    };
    startServer();
    auto connection = client();
    ASSERT_TRUE(connection.send("{\"cmd\":\"quit\"}\n{\"cmd\":\"stalls\"}\n"));
    EXPECT_EQ(connection.readLine(), R"({"ok":true})");
    EXPECT_TRUE(connection.closesWithin(10s));
    EXPECT_EQ(connection.pending(), "") << "lines after the quit are dropped";
    terminated.wait();
    std::lock_guard lock(mutex);
    EXPECT_EQ(steps, (std::vector<std::string>{"cancel sheets", "terminate"}));
}

TEST_F(ControlServerTest, QuitIsAnsweredAndScheduledWhileQuitting) {
    std::latch terminated(1);
    BurlixControlServer::requestTermination = [&] { terminated.count_down(); };
    JournalRecovery::isQuitting = true;
    startServer();
    auto connection = client();
    EXPECT_EQ(connection.request(R"({"cmd":"quit"})"), R"({"ok":true})");
    EXPECT_TRUE(connection.closesWithin(10s));
    terminated.wait();
}

TEST_F(ControlServerTest, AFifthClientIsRefusedWhileFourAreAnsweredAndAFreedSlotServesAgain) {
    startServer();
    std::vector<std::unique_ptr<test::ControlClient>> served;
    for (int index = 0; index < 4; ++index) {
        served.push_back(std::make_unique<test::ControlClient>(dir / "control.sock"));
        ASSERT_EQ(served.back()->request(R"({"cmd":"stalls"})"), stallsLine) << index;
    }
    // The main actor is held: each client's next line waits there, being answered, and nobody
    // being answered is displaced.
    std::latch held(1);
    MainActor::async([&held] { held.wait(); });
    for (auto& each : served) ASSERT_TRUE(each->send("{\"cmd\":\"stalls\"}\n"));
    awaitAnswering(4);
    auto fifth = client();
    fifth.send("{\"cmd\":\"stalls\"}\n");
    EXPECT_EQ(fifth.readLine(), busyLine);
    EXPECT_TRUE(fifth.closesWithin(10s));
    EXPECT_EQ(fifth.pending(), "") << "a refused client gets one line and nothing more";
    EXPECT_EQ(server->activeClients(), 4u);
    held.count_down();
    for (auto& each : served) EXPECT_EQ(each->readLine(), stallsLine);
    EXPECT_EQ(served.back()->request(R"({"cmd":"stalls"})"), stallsLine);

    served.front().reset();
    // The slot frees once the server has noticed the close; a new client is served then (one
    // that comes sooner is refused with the busy line).
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::optional<std::string> reply;
    while (reply != stallsLine && std::chrono::steady_clock::now() < deadline) {
        auto next = client();
        reply = next.request(R"({"cmd":"stalls"})");
    }
    EXPECT_EQ(reply, stallsLine);
}

TEST_F(ControlServerTest, FourIdleClientsGiveUpTheirSlotsToStatusAndQuitOnceOverdue) {
    std::latch terminated(1);
    BurlixControlServer::requestTermination = [&] { terminated.count_down(); };
    startServer();
    std::vector<std::unique_ptr<test::ControlClient>> idle;
    for (int index = 0; index < 4; ++index) idle.push_back(std::make_unique<test::ControlClient>(dir / "control.sock"));
    awaitSlotsTaken(4);
    clock.advance(5);

    newcomersAreAnsweredUntilQuit(terminated);

    // The two that connected first left, each told why; the other two keep their slots.
    for (int index = 0; index < 2; ++index) {
        SCOPED_TRACE(index);
        EXPECT_EQ(idle[index]->readLine(), idleLine);
        EXPECT_TRUE(idle[index]->closesWithin(10s));
        EXPECT_EQ(idle[index]->pending(), "");
    }
    EXPECT_EQ(idle[2]->request(R"({"cmd":"stalls"})"), stallsLine);
}

// Four clients that send nothing, part of a line or blank lines hold every slot, all within their
// deadline: a new client (status, quit) is still answered, and the idle client whose line has
// been owed longest gives way, told why.
TEST_F(ControlServerTest, ANewClientIsAnsweredWhileFourOthersAreSilent) {
    std::latch terminated(1);
    BurlixControlServer::requestTermination = [&] { terminated.count_down(); };
    startServer();
    // In order of arrival: a silent one, one that trickles part of a line, one that sends blank
    // lines, and one that was answered and is silent since.
    auto silent = client();
    awaitSlotsTaken(1);
    auto trickling = client();
    ASSERT_TRUE(trickling.send("{\"cmd\""));
    awaitSlotsTaken(2);
    auto blank = client();
    ASSERT_TRUE(blank.send("\n \r\n"));
    awaitSlotsTaken(3);
    auto answered = client();
    ASSERT_EQ(answered.request(R"({"cmd":"stalls"})"), stallsLine);
    awaitSlotsTaken(4);

    newcomersAreAnsweredUntilQuit(terminated);

    for (test::ControlClient* gone : {&silent, &trickling}) {
        EXPECT_EQ(gone->readLine(), idleLine);
        EXPECT_TRUE(gone->closesWithin(10s));
        EXPECT_EQ(gone->pending(), "");
    }
    EXPECT_EQ(answered.request(R"({"cmd":"stalls"})"), stallsLine);
    EXPECT_EQ(blank.request(R"({"cmd":"stalls"})"), stallsLine);
}

TEST_F(ControlServerTest, OverdueClientsLoseTheirSlotsFirstThenTheLongestIdle) {
    startServer();
    // In order of arrival: one that trickles part of a line, one that sends only blank lines,
    // and two that ask and are answered.
    auto trickling = client();
    ASSERT_TRUE(trickling.send("{\"cmd\""));
    auto blank = client();
    ASSERT_TRUE(blank.send("\n \r\n"));
    auto first = client();
    auto second = client();
    awaitSlotsTaken(4);
    clock.advance(6);
    ASSERT_EQ(first.request(R"({"cmd":"stalls"})"), stallsLine);
    ASSERT_EQ(second.request(R"({"cmd":"stalls"})"), stallsLine);
    ASSERT_TRUE(trickling.send(":\"st"));
    ASSERT_TRUE(blank.send("\n"));

    struct Case {
        const char* name;
        test::ControlClient* displaced;
    };
    std::vector<std::unique_ptr<test::ControlClient>> newcomers;
    for (const Case& entry : {Case{"the trickler leaves first", &trickling}, Case{"then the blank sender", &blank},
                              Case{"then, nobody overdue, the first answered", &first}}) {
        SCOPED_TRACE(entry.name);
        newcomers.push_back(std::make_unique<test::ControlClient>(dir / "control.sock"));
        EXPECT_EQ(newcomers.back()->request(R"({"cmd":"stalls"})"), stallsLine);
        EXPECT_EQ(entry.displaced->readLine(), idleLine);
        EXPECT_TRUE(entry.displaced->closesWithin(10s));
    }
    EXPECT_EQ(second.request(R"({"cmd":"stalls"})"), stallsLine);
    EXPECT_EQ(server->activeClients(), 4u);
}

TEST_F(ControlServerTest, SilentAndNonReadingClientsAreDroppedAtTheTimeOut) {
    auto shortTimeOut = options();
    shortTimeOut.ioTimeoutSeconds = 0.2;
    startServer(shortTimeOut);

    auto silent = client();
    EXPECT_TRUE(silent.closesWithin(10s));

    // A client that asks without ever reading: the replies fill the socket, a write times out
    // and the connection closes before every request is answered.
    auto deaf = client();
    const std::string request = "{\"cmd\":\"cpu\"}\n";
    std::string many;
    for (int index = 0; index < 2000; ++index) many += request;
    ASSERT_TRUE(deaf.send(many));
    ASSERT_TRUE(deaf.hangsUpWithin(10s));
    std::size_t replies = 0;
    while (deaf.readLine(10s)) ++replies;
    EXPECT_LT(replies, 2000u);
}

TEST_F(ControlServerTest, MoreThanTheBufferLimitWithoutALineFeedClosesWithoutAReply) {
    startServer();
    {
        // One byte under the limit with its line feed is still a line (answered: not JSON).
        auto connection = client();
        ASSERT_TRUE(connection.send(std::string(0xFFFFF - 1, 'a') + "\n"));
        EXPECT_EQ(connection.readLine(), usageLine);
    }
    auto connection = client();
    const std::string chunk(64 * 1024, 'a');
    for (int index = 0; index < 17 && connection.send(chunk); ++index) {
    }
    EXPECT_TRUE(connection.closesWithin(10s));
    EXPECT_EQ(connection.pending(), "");
}

TEST_F(ControlServerTest, AnotherUsersClientGetsNoByte) {
    if (::getuid() != 0) GTEST_SKIP() << "running a client as another user needs root";
    startServer();
    // Let the other user reach the socket at all, so the refusal is the server's own.
    ASSERT_EQ(::chmod((dir / "control.sock").c_str(), 0666), 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    for (auto folder = dir.path().parent_path(); folder != folder.root_path(); folder = folder.parent_path()) {
        struct stat status{};
        ASSERT_EQ(::stat(folder.c_str(), &status), 0);
        if ((status.st_mode & 0001) == 0) ::chmod(folder.c_str(), status.st_mode | 0001);
    }
    const std::string asNobody = "setpriv --reuid=nobody --regid=nogroup --clear-groups ";
    ASSERT_NE(outputOf(asNobody + "id -u"), "0\n") << "setpriv did not change the user";
    const std::string replyBytes = outputOf("printf '{\"cmd\":\"cpu\"}\\n' | " + asNobody + "socat -t 5 - UNIX-CONNECT:" +
                                            (dir / "control.sock").string() + " 2>/dev/null; echo end");
    EXPECT_EQ(replyBytes, "end\n") << "the other user's client read nothing";
    // The owner is still served.
    auto owner = client();
    EXPECT_EQ(owner.request(R"({"cmd":"stalls"})"), stallsLine);
}

TEST_F(ControlServerTest, AConnectionOutlivesStopAndEndsWithTheServer) {
    startServer();
    auto connection = client();
    ASSERT_EQ(connection.request(R"({"cmd":"stalls"})"), stallsLine);
    server->stop();
    server->flush();
    EXPECT_FALSE(server->isListening());
    EXPECT_FALSE(std::filesystem::exists(dir / "control.sock"));
    EXPECT_THROW(client(), std::runtime_error);
    EXPECT_EQ(connection.request(R"({"cmd":"stalls"})"), stallsLine);
    server.reset();
    EXPECT_TRUE(connection.closesWithin(10s));
}

// The quit ends every connection and waits for its thread, whether its client is idle or waits
// for a reply the main actor, busy quitting, will not give: none goes on into the exit, where the
// controller and the statics a request reaches are destroyed.
TEST_F(ControlServerTest, TheQuitEndsIdleAndWaitingConnectionsAndWaitsForThem) {
    startServer();
    auto idle = client();
    ASSERT_EQ(idle.request(R"({"cmd":"stalls"})"), stallsLine);
    // The main actor is busy (with the quit) until the test lets it go, also when it fails.
    const auto quitDone = std::make_shared<std::latch>(1);
    mainActor->post([quitDone] { quitDone->wait(); });
    const std::shared_ptr<void> letGo(nullptr, [quitDone](void*) { quitDone->count_down(); });
    auto waiting = client();
    ASSERT_TRUE(waiting.send("{\"cmd\":\"stalls\"}\n"));
    awaitAnswering(1);

    server->stop();
    server->flush();
    server->endConnections();
    EXPECT_EQ(server->activeClients(), 0u) << "every connection had ended when the quit went on";
    EXPECT_TRUE(idle.closesWithin(10s));
    EXPECT_TRUE(waiting.closesWithin(10s));
    EXPECT_EQ(waiting.pending(), "") << "a request the quit cut short gets no reply";
}

TEST_F(ControlServerTest, StartReplacesAStaleSocketButNeverALiveOne) {
    {
        // A socket left behind by a run that ended without stopping.
        auto stale = sockets::bind(sockets::Kind::stream, dir / "control.sock", 103);
        ASSERT_TRUE(stale);
    }
    startServer();
    struct stat status{};
    ASSERT_EQ(::stat((dir / "control.sock").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    Log::Capture capture;
    BurlixControlServer second(options());
    second.start();
    second.flush();
    EXPECT_FALSE(second.isListening());
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"[Burlix] Control socket bind/listen failed: 98"}));
    second.stop();
    second.flush();
    auto connection = client();
    EXPECT_EQ(connection.request(R"({"cmd":"stalls"})"), stallsLine) << "the first instance still answers";
}

// The socket file was removed under a running instance and a second one bound the path since:
// the first one's stop leaves the second one's socket, which goes on answering.
TEST_F(ControlServerTest, StopLeavesTheSocketAnotherInstanceBoundSince) {
    startServer();
    ASSERT_TRUE(std::filesystem::remove(dir / "control.sock"));
    BurlixControlServer second(options());
    second.start();
    second.flush();
    ASSERT_TRUE(second.isListening());

    server->stop();
    server->flush();
    EXPECT_FALSE(server->isListening());
    ASSERT_TRUE(std::filesystem::is_socket(dir / "control.sock"));
    auto connection = client();
    EXPECT_EQ(connection.request(R"({"cmd":"stalls"})"), stallsLine) << "the second instance still answers";

    second.stop();
    second.flush();
    EXPECT_FALSE(std::filesystem::exists(dir / "control.sock")) << "its own socket goes with its stop";
}

TEST_F(ControlServerTest, ALongPathFailsAndStopBeforeStartTouchesNothing) {
    const std::string base = (dir.path() / "").string();
    auto longPath = options();
    longPath.socketPath = base + std::string(104 - base.size(), 's');
    Log::Capture capture;
    BurlixControlServer tooLong(longPath);
    tooLong.start();
    tooLong.flush();
    EXPECT_FALSE(tooLong.isListening());
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"[Burlix] Control socket bind/listen failed: 36"}));
    EXPECT_FALSE(std::filesystem::exists(longPath.socketPath));

    test::writeFile(dir / "control.sock", "left by someone");
    BurlixControlServer neverStarted(options());
    neverStarted.stop();
    neverStarted.flush();
    EXPECT_EQ(test::readFile(dir / "control.sock"), "left by someone");
}

TEST_F(ControlServerTest, SocatAndJqReadTheCpuReport) {
    startServer();
    const std::string command = "printf '{\"cmd\":\"cpu\"}\\n' | socat -t 5 - UNIX-CONNECT:" +
                                (dir / "control.sock").string() +
                                " | jq -e '.ok == true and .schemaVersion == 1 and "
                                "(.windows | keys) == [\"10s\", \"1m\", \"sinceLaunch\"]' >/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

// --- reply encoding and completion ----------------------------------------------------------

TEST(ControlReplyEncoding, RepliesThatAreNotJSONObjectsBecomeTheFallback) {
    EXPECT_EQ(BurlixControlServer::fallbackReply.size(), 49u);
    EXPECT_EQ(BurlixControlServer::encode({{"ok", true}, {"b", 1.5}, {"a", "x/y"}}), R"({"a":"x/y","b":1.5,"ok":true})");
    const std::vector<nlohmann::json> refused = {
        {{"ok", true}, {"value", std::nan("")}},
        {{"ok", true}, {"nested", {{"value", -std::numeric_limits<double>::infinity()}}}},
        {{"ok", true}, {"text", "\xff"}},
        nlohmann::json::array({1, 2}),
    };
    for (const auto& reply : refused) {
        Log::Capture capture;
        EXPECT_EQ(BurlixControlServer::encode(reply), std::string(BurlixControlServer::fallbackReply));
        ASSERT_EQ(capture.lines().size(), 1u);
        EXPECT_EQ(capture.lines()[0].rfind("[Burlix] Control reply isn't JSON: ", 0), 0u);
    }
}

TEST(ControlReplyEncoding, TheLoggedDescriptionIsCutToFiveHundredWholeCharacters) {
    std::string accents;
    for (int index = 0; index < 600; ++index) accents += "\xC3\xA9";  // é, two bytes each
    Log::Capture capture;
    BurlixControlServer::encode({{"a", accents}, {"z", std::nan("")}});
    ASSERT_EQ(capture.lines().size(), 1u);
    const std::string prefix = "[Burlix] Control reply isn't JSON: ";
    const std::string logged = capture.lines()[0].substr(prefix.size());
    EXPECT_TRUE(text::isValidUTF8(logged));
    EXPECT_EQ(text::graphemeCount(logged), 500u);
    EXPECT_EQ(logged.rfind("{\"a\":\"\xC3\xA9", 0), 0u);
}

TEST(ControlCompletion, TheFirstReplyWinsAndADroppedCompletionSaysSo) {
    std::vector<std::optional<nlohmann::json>> received;
    {
        BurlixControlServer::Completion done([&](std::optional<nlohmann::json> reply) { received.push_back(reply); });
        auto copy = done;
        copy(nlohmann::json{{"ok", true}});
        done(nlohmann::json{{"ok", false}});
    }
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], (nlohmann::json{{"ok", true}}));

    received.clear();
    { BurlixControlServer::Completion dropped([&](std::optional<nlohmann::json> reply) { received.push_back(reply); }); }
    ASSERT_EQ(received.size(), 1u);
    EXPECT_FALSE(received[0]);
}

TEST(ControlSheets, NestedSheetsEndBeforeTheirParentsAndEachSheetEndsOnce) {
    // Window 1 carries sheets 2 and 3; sheet 2 carries sheet 4. Window 5 lists window 1's sheet 3
    // again (a shared sheet), and window 1 appears twice.
    const std::map<int, std::vector<int>> sheets = {{1, {2, 3}}, {2, {4}}, {5, {3}}};
    std::vector<std::pair<int, int>> ended;
    BurlixControlServer::cancelSheetTrees<int>(
        {1, 5, 1},
        [&](int window) {
            const auto found = sheets.find(window);
            return found == sheets.end() ? std::vector<int>{} : found->second;
        },
        [&](int parent, int sheet) { ended.emplace_back(parent, sheet); });
    EXPECT_EQ(ended, (std::vector<std::pair<int, int>>{{1, 3}, {2, 4}, {1, 2}}));
}

}  // namespace
}  // namespace burlix_control_server_tests
}  // namespace burlix
