// The dictation-app command client against the scripted application: the request line, the
// reply decoding, the socket checks made before any connection, and every way an exchange ends.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <system_error>

#include "Burlix/actions/QuennivarCancellationClient.h"
#include "BurlixCore/support/TestRun.h"
#include "Platform/Clock.h"
#include "Platform/Json.h"
#include "Platform/Log.h"
#include "Platform/Text.h"
#include "tests/Burlix/actions/SoundActionPeers.h"

#include <nlohmann/json.hpp>

namespace burlix {
namespace quennivar_cancellation_client_tests {
namespace {

using test::FakeQuennivar;
using test::Outcome;
using Result = QuennivarCancellationResult;
using Reply = QuennivarCancellationReply;

double uptime() { return Clock::system().uptime(); }

struct QuennivarCancellationClientTest : ::testing::Test {
    std::filesystem::path socket = QuennivarCancellationClient::socketPath(TestRun::home());
    std::filesystem::path record = TestRun::home() / "requests.ndjson";

    // Sends `request` with a deadline `ahead` seconds from now and waits for the reply.
    std::optional<Reply> exchange(QuennivarRequest request = QuennivarRequest::cancel, double ahead = 0.5,
                                  std::function<bool()> stillValid = {}, std::optional<double> seconds = {}) {
        Outcome<Reply> outcome;
        if (!QuennivarCancellationClient::cancel(uptime() + ahead, request, seconds, std::move(stillValid), socket,
                                                 outcome.sink()))
            return std::nullopt;
        return outcome.take();
    }
    std::string recorded() { return std::filesystem::exists(record) ? test::readFile(record) : std::string(); }

    // The socket, the record and the real socket's folder are in the home every test of the
    // process shares.
    void TearDown() override {
        std::error_code ignored;
        for (const auto& path : {socket, record, TestRun::home() / "real"}) std::filesystem::remove_all(path, ignored);
    }
};

TEST(QuennivarCancellationReply, DecodesAndNormalisesReplyLines) {
    const std::string lower = "e621e1f8-c36c-495a-93fc-0c247a3e6e5f";
    const std::string upper = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
    struct Case {
        std::string line;
        std::optional<Reply> expected;
    };
    auto reply = [](Result result, std::optional<std::string> id, std::optional<double> age) {
        Reply made(result);
        made.utteranceID = std::move(id);
        made.lastInsertAge = age;
        return made;
    };
    const std::vector<Case> cases{
        {R"({"result":"inserted","utterance":")" + lower + R"(","last_insert_age":"0.5"})",
         reply(Result::inserted, upper, 0.5)},
        {R"({"result":"inserted","utterance":")" + lower + R"(","last_insert_age":0.5})",
         reply(Result::inserted, upper, std::nullopt)},
        {R"({"result":"no_current_utterance","last_insert_age":"-1"})",
         reply(Result::noCurrentUtterance, std::nullopt, std::nullopt)},
        {R"({"result":"no_current_utterance","last_insert_age":" 0.5"})",
         reply(Result::noCurrentUtterance, std::nullopt, std::nullopt)},
        {R"({"result":"no_current_utterance","last_insert_age":"0.5s"})",
         reply(Result::noCurrentUtterance, std::nullopt, std::nullopt)},
        {R"({"result":"no_current_utterance","last_insert_age":"inf"})",
         reply(Result::noCurrentUtterance, std::nullopt, std::nullopt)},
        {R"({"result":"no_current_utterance","last_insert_age":"3"})",
         reply(Result::noCurrentUtterance, std::nullopt, 3.0)},
        // Only a canceled, inserted or repeated utterance is named, and only by a UUID.
        {R"({"result":"no_current_utterance","utterance":")" + lower + R"("})",
         reply(Result::noCurrentUtterance, std::nullopt, std::nullopt)},
        {R"({"result":"repeated","utterance":")" + upper + R"("})", reply(Result::repeated, upper, std::nullopt)},
        {R"({"result":"canceled","utterance":"not-a-uuid"})", reply(Result::canceled, std::nullopt, std::nullopt)},
        {R"({"result":"canceled","utterance":42})", reply(Result::canceled, std::nullopt, std::nullopt)},
        {R"({"result":"input_cleared","extra":[1,2]})", reply(Result::inputCleared, std::nullopt, std::nullopt)},
        {R"({"result":"unavailable"})", reply(Result::unavailable, std::nullopt, std::nullopt)},
        {R"({"result":"Canceled"})", std::nullopt},
        {R"({"result":7})", std::nullopt},
        {R"({"utterance":")" + lower + R"("})", std::nullopt},
        {R"(["canceled"])", std::nullopt},
        {"not json", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(Reply::decode(c.line), c.expected) << c.line;
}

TEST(QuennivarCancellationReply, EveryResultHasItsWireText) {
    for (Result result : allCases<Result>()) EXPECT_EQ(fromRawValue<Result>(rawValue(result)), result);
    EXPECT_EQ(rawValue(Result::inputCleared), "input_cleared");
    EXPECT_EQ(rawValue(Result::noCurrentUtterance), "no_current_utterance");
    EXPECT_EQ(operationText(QuennivarRequest::insertAndSend), "insert_and_send_utterance");
    EXPECT_EQ(operationText(QuennivarRequest::extend), "extend_utterance");
}

TEST(QuennivarCancellationClientLine, CarriesTheOperationTheDeadlineAndSecondsOnlyWhenGiven) {
    const auto plain = QuennivarCancellationClient::requestLine("cancel_utterance", 12.5, std::nullopt);
    ASSERT_TRUE(plain);
    ASSERT_EQ(plain->back(), '\n');
    const auto decoded = json::parse(*plain);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, json::Value::parse(R"({"op":"cancel_utterance","deadlineUptime":12.5})"));

    const auto extend = QuennivarCancellationClient::requestLine("extend_utterance", 3, 0.75);
    ASSERT_TRUE(extend);
    EXPECT_EQ(json::Value::parse(*extend), json::Value::parse(R"({"op":"extend_utterance","deadlineUptime":3,"seconds":0.75})"));
}

TEST_F(QuennivarCancellationClientTest, RefusesDeadlinesOutsideTheNextSecondAndATenth) {
    FakeQuennivar app(socket, {"--record=" + record.string(), "accept", "read"});
    ASSERT_TRUE(app.ready());
    for (double deadline : {uptime() + 1.2, uptime() - 0.01, std::numeric_limits<double>::quiet_NaN(),
                            std::numeric_limits<double>::infinity()}) {
        int calls = 0;
        EXPECT_FALSE(QuennivarCancellationClient::cancel(deadline, QuennivarRequest::cancel, std::nullopt, {}, socket,
                                                         [&](Reply) { ++calls; }))
            << deadline;
        EXPECT_EQ(calls, 0);
    }
    EXPECT_EQ(recorded(), "");
}

TEST_F(QuennivarCancellationClientTest, FindsTheReplyBehindJunkLinesAndSplitWrites) {
    FakeQuennivar app(socket, {"--record=" + record.string(), "accept", "read", "send=not json\\n",
                               R"(send={"result":"maybe"}\n)", R"(send={"resu)", "pause=30",
                               R"(send=lt":"canceled","utterance":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f"}\n{"result":"expired"}\n)",
                               "hold"});
    ASSERT_TRUE(app.ready());
    const double deadline = uptime() + 0.8;
    Outcome<Reply> outcome;
    ASSERT_TRUE(QuennivarCancellationClient::cancel(deadline, QuennivarRequest::cancel, std::nullopt, {}, socket,
                                                    outcome.sink()));
    const auto reply = outcome.take();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->result, Result::canceled);
    EXPECT_EQ(reply->utteranceID, "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    const auto request = json::parse(recorded());
    ASSERT_TRUE(request) << recorded();
    EXPECT_EQ((*request)["op"], "cancel_utterance");
    EXPECT_EQ((*request)["deadlineUptime"].get<double>(), deadline);
    EXPECT_FALSE(request->contains("seconds"));
}

TEST_F(QuennivarCancellationClientTest, EveryRequestSendsItsOperationAndLogsItsRoundTrip) {
    Log::Capture capture;
    for (QuennivarRequest request : {QuennivarRequest::cancel, QuennivarRequest::clearInput, QuennivarRequest::insert,
                                     QuennivarRequest::insertAndSend, QuennivarRequest::repeatLast}) {
        std::filesystem::remove(record);
        FakeQuennivar app(socket, {"--record=" + record.string(), "accept", "read",
                                   R"(send={"result":"no_current_utterance"}\n)", "hold"});
        ASSERT_TRUE(app.ready());
        const auto reply = exchange(request);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->result, Result::noCurrentUtterance);
        EXPECT_EQ(json::Value::parse(recorded())["op"], operationText(request));
    }
    FakeQuennivar app(socket, {"accept", "read", R"(send={"result":"extended"}\n)", "hold"});
    ASSERT_TRUE(app.ready());
    ASSERT_TRUE(exchange(QuennivarRequest::extend, 0.5, {}, 1.5));

    const auto messages = capture.systemMessages();
    ASSERT_EQ(messages.size(), 6u);
    const auto matches = [](const std::string& text, const std::string& pattern) {
        return text::matchesWhole(pattern, text).value_or(false);
    };
    EXPECT_TRUE(matches(messages[0], R"(Quennivar cancel_utterance round trip \d+ ms result=noCurrentUtterance)"))
        << messages[0];
    EXPECT_TRUE(matches(messages[5], R"(Quennivar extend_utterance round trip \d+ ms result=extended seconds=1\.500)"))
        << messages[5];
}

TEST_F(QuennivarCancellationClientTest, SocketsThatFailTheirChecksAreNeverConnectedTo) {
    const std::filesystem::path real = TestRun::home() / "real" / "events.sock";
    FakeQuennivar app(real, {"--record=" + record.string(), "accept", "read", R"(send={"result":"canceled"}\n)"});
    ASSERT_TRUE(app.ready());
    std::filesystem::create_directories(socket.parent_path());

    struct Case {
        std::string name;
        std::function<std::filesystem::path()> prepare;
    };
    const std::vector<Case> cases{
        {"missing", [&] { return TestRun::home() / "nothing.sock"; }},
        {"symbolic link to the real socket",
         [&] {
             std::filesystem::create_symlink(real, socket);
             return socket;
         }},
        {"permission bits 0660",
         [&] {
             ::chmod(real.c_str(), 0660);
             return real;
         }},
        {"owned by another user",
         [&] {
             ::chmod(real.c_str(), 0600);
             if (::chown(real.c_str(), 65534, 65534) != 0) return std::filesystem::path();
             return real;
         }},
        {"a plain file", [&] {
             test::writeFile(TestRun::home() / "plain", "");
             ::chmod((TestRun::home() / "plain").c_str(), 0600);
             return TestRun::home() / "plain";
         }},
    };
    for (const Case& c : cases) {
        const std::filesystem::path path = c.prepare();
        if (path.empty()) {
            ADD_FAILURE() << c.name << ": cannot prepare (chown needs root)";
            continue;
        }
        EXPECT_EQ(QuennivarCancellationClient::send(uptime() + 0.5, path, "cancel_utterance", std::nullopt).result,
                  Result::unavailable)
            << c.name;
    }
    EXPECT_EQ(recorded(), "") << "a refused socket was written to";
}

TEST_F(QuennivarCancellationClientTest, PathsOf104BytesOrMoreAreUnavailable) {
    const std::filesystem::path folder = TestRun::home() / "p";
    const std::size_t room = 103 - (folder.native().size() + 1);
    const std::filesystem::path fits = folder / std::string(room, 'a');
    const std::filesystem::path tooLong = folder / std::string(room + 1, 'b');
    FakeQuennivar fitting(fits, {"accept", "read", R"(send={"result":"canceled"}\n)"});
    FakeQuennivar overlong(tooLong, {"--record=" + record.string(), "accept", "read"});
    ASSERT_TRUE(fitting.ready());
    ASSERT_TRUE(overlong.ready());
    EXPECT_EQ(QuennivarCancellationClient::send(uptime() + 0.5, fits, "cancel_utterance", std::nullopt).result,
              Result::canceled);
    EXPECT_EQ(QuennivarCancellationClient::send(uptime() + 0.5, tooLong, "cancel_utterance", std::nullopt).result,
              Result::unavailable);
    EXPECT_EQ(recorded(), "");
}

TEST_F(QuennivarCancellationClientTest, APeerOfAnotherUserGetsNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "serving as another user needs root";
    FakeQuennivar app(socket, {"--drop-to=65534", "--record=" + record.string(), "accept", "read",
                               R"(send={"result":"canceled"}\n)"});
    ASSERT_TRUE(app.ready());
    struct stat file{};
    ASSERT_EQ(::lstat(socket.c_str(), &file), 0);
    ASSERT_EQ(file.st_uid, ::geteuid()) << "the socket file must stay ours; only the peer differs";
    const auto reply = exchange();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->result, Result::unavailable);
    EXPECT_EQ(recorded(), "");
}

TEST_F(QuennivarCancellationClientTest, EndsUnavailableWhenTheApplicationFailsToAnswer) {
    struct Case {
        std::string name;
        std::vector<std::string> steps;
        double ahead;
        double latestSeconds;  // the outcome must come before this (seconds after the request)
    };
    // A silent application is given up 1 s after the deadline; the others end at once, which the
    // latest deadline admitted shows best: they end before the silent one would be given up.
    const std::vector<Case> cases{
        {"closes", {"accept", "read", "close"}, 1.1, 2.1},
        {"16 KiB without a line feed", {"accept", "read", "junk=16385", "hold"}, 1.1, 2.1},
        {"silent", {"accept", "read", "hold"}, 0.1, 20.0},
        {"not running", {}, 1.1, 2.1},
    };
    for (const Case& c : cases) {
        std::optional<FakeQuennivar> app;
        if (!c.steps.empty()) {
            app.emplace(socket, c.steps);
            ASSERT_TRUE(app->ready()) << c.name;
        } else {
            std::filesystem::remove(socket);
        }
        const double start = uptime();
        const auto reply = exchange(QuennivarRequest::cancel, c.ahead);
        const double took = uptime() - start;
        ASSERT_TRUE(reply) << c.name;
        EXPECT_EQ(reply->result, Result::unavailable) << c.name;
        EXPECT_LT(took, c.latestSeconds) << c.name;
        if (c.name == "silent") {
            EXPECT_GE(took, c.ahead + 1.0 - 0.05) << c.name;
        }
    }
}

TEST_F(QuennivarCancellationClientTest, AWithdrawnRequestIsDroppedAsExpiredWithoutWriting) {
    FakeQuennivar app(socket, {"--record=" + record.string(), "accept", "read", R"(send={"result":"canceled"}\n)"});
    ASSERT_TRUE(app.ready());
    Log::Capture capture;
    const auto reply = exchange(QuennivarRequest::insert, 0.5, [] { return false; });
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, Reply(Result::expired));
    EXPECT_EQ(capture.systemMessages(),
              std::vector<std::string>{"Quennivar insert_utterance dropped: its sound was ignored playback"});
    EXPECT_EQ(recorded(), "");
}

TEST_F(QuennivarCancellationClientTest, ADeadlineAlreadyPassedExpiresBeforeConnecting) {
    FakeQuennivar app(socket, {"--record=" + record.string(), "accept", "read"});
    ASSERT_TRUE(app.ready());
    EXPECT_EQ(QuennivarCancellationClient::send(uptime() - 0.001, socket, "cancel_utterance", std::nullopt).result,
              Result::expired);
    EXPECT_EQ(recorded(), "");
}

}  // namespace
}  // namespace quennivar_cancellation_client_tests
}  // namespace burlix
