// burlix-ctl: how its arguments become one request line, and the built client against the running
// program's real control socket (replies, exit statuses, a program that is not running).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Burlix/app/ControlClientCommand.h"
#include "Platform/Sockets.h"
#include "tests/Burlix/app/ProgramRun.h"
#include "tests/Burlix/app/RunningProgram.h"
#include "tests/support/ControlClient.h"
#include "tests/support/ControlRequests.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace control_client_tests {
namespace {

using Json = nlohmann::json;
namespace Ctl = ControlClientCommand;

TEST(ControlClientArguments, BecomeOneRequestLine) {
    struct Case {
        std::vector<std::string> arguments;
        Json request;
        bool raw = false;
    };
    const std::vector<Case> cases{
        {{"status"}, {{"cmd", "status"}}},
        {{"--raw", "status"}, {{"cmd", "status"}}, true},
        {{"mute", "source=test", "seconds=-1.5"}, {{"cmd", "mute"}, {"source", "test"}, {"seconds", -1.5}}},
        {{"x", "on=true", "off=false", "big=1e3"}, {{"cmd", "x"}, {"on", true}, {"off", false}, {"big", 1000.0}}},
        {{"prefs", R"(set={"verdictCards":true})"}, {{"cmd", "prefs"}, {"set", {{"verdictCards", true}}}}},
        {{"x", "list=[1,\"a\"]"}, {{"cmd", "x"}, {"list", Json::array({1, "a"})}}},
        // Texts that are not numbers, Booleans, arrays or objects go as they are written.
        {{"x", "a=null", "b=\"q\"", "c=0x10", "d=True", "e=", "f=[1,", "g=x=y", "h=+5"},
         {{"cmd", "x"}, {"a", "null"}, {"b", "\"q\""}, {"c", "0x10"}, {"d", "True"}, {"e", ""}, {"f", "[1,"},
          {"g", "x=y"}, {"h", "+5"}}},
        {{"shadow", "remove=builtin:standard"}, {{"cmd", "shadow"}, {"remove", "builtin:standard"}}},
    };
    for (const Case& c : cases) {
        const auto invocation = Ctl::parse(c.arguments);
        ASSERT_TRUE(invocation) << c.arguments.front() << ": " << invocation.error();
        EXPECT_EQ(Json::parse(invocation->request), c.request) << invocation->request;
        EXPECT_EQ(invocation->request.find('\n'), std::string::npos);
        EXPECT_EQ(invocation->raw, c.raw);
    }

    const auto line = Ctl::parse(std::vector<std::string>{"--raw", "--json", R"( {"cmd":"cpu", "b":1} )"});
    ASSERT_TRUE(line);
    EXPECT_EQ(line->request, R"( {"cmd":"cpu", "b":1} )") << "--json sends its line untouched";
    EXPECT_TRUE(line->raw);
    EXPECT_TRUE(Ctl::parse(std::vector<std::string>{"-h"})->help);
    EXPECT_TRUE(Ctl::parse(std::vector<std::string>{"--raw", "--help", "status"})->help);
}

TEST(ControlClientArguments, RefuseWhatWouldSendNoOrTwoRequests) {
    const std::vector<std::vector<std::string>> refused{
        {},
        {"--raw"},
        {"--json"},
        {"--json", "{}", "extra"},
        {"--json", ""},
        {"--json", " \r "},
        {"--json", "{\"cmd\":\"status\"}\n{\"cmd\":\"quit\"}"},
        {"--verbose", "status"},
        {"cmd=status"},
        {"status", "seconds"},
        {"status", "=5"},
        {"status", "cmd=quit"},
        {"status", "a=1", "a=2"},
    };
    for (const auto& arguments : refused) {
        const auto invocation = Ctl::parse(arguments);
        EXPECT_FALSE(invocation) << (arguments.empty() ? "(nothing)" : arguments.back());
    }
}

// burlix-ctl run with `home` as its home.
test::Outcome ctl(const std::filesystem::path& home, const std::vector<std::string>& arguments) {
    return test::runProgram(arguments, home / "ctl", {"HOME=" + home.string()}, "burlix-ctl");
}

TEST(ControlClientProgram, SaysWhenNothingAnswers) {
    test::TempDir home("ctl-not-running");
    const test::Outcome noSocket = ctl(home.path(), {"status"});
    EXPECT_EQ(noSocket.status, Ctl::notRunning);
    EXPECT_EQ(noSocket.err, "Burlix is not running: nothing answers at ~/.local/share/burlix/control.sock.\n");
    EXPECT_EQ(noSocket.out, "");

    // A socket file left behind by a program that ended without removing it.
    const auto socket = home.path() / ".local/share/burlix/control.sock";
    std::filesystem::create_directories(socket.parent_path());
    ASSERT_TRUE(sockets::bind(sockets::Kind::stream, socket, 103, 0600).has_value());
    ASSERT_TRUE(std::filesystem::exists(socket));
    const test::Outcome stale = ctl(home.path(), {"status"});
    EXPECT_EQ(stale.status, Ctl::notRunning) << stale.err;
    EXPECT_NE(stale.err.find("Burlix is not running"), std::string::npos) << stale.err;

    const test::Outcome help = ctl(home.path(), {"-h"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out, Ctl::usage());
    const test::Outcome wrong = ctl(home.path(), {"status", "seconds"});
    EXPECT_EQ(wrong.status, Ctl::misuse);
    EXPECT_NE(wrong.err.find("Use -h for usage."), std::string::npos) << wrong.err;
}

TEST(ControlClientProgram, DrivesTheRunningProgram) {
    test::TempDir home("ctl-program");
    test::RunningProgram program({}, home.path());
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.waitForLine("Control socket listening")) << program.err();
    {
        // Settings change only once the journal's recovery has ended.
        test::ControlClient client(program.socketPath());
        const Json listing = test::askPastRecovery(client, Json{{"cmd", "prefs"}});
        ASSERT_EQ(listing.value("ok", false), true) << listing.dump() << program.err();
    }

    struct Case {
        std::vector<std::string> arguments;
        int status;
        // What the printed reply must hold.
        Json expected;
    };
    const std::vector<Case> cases{
        {{"prefs", R"(set={"verdictCards":false})"}, Ctl::replyOk, {{"ok", true}}},
        {{"mute", "source=test", "seconds=0"}, Ctl::replyOk, {{"ok", true}, {"muting", false}}},
        {{"mute", "source=test", "seconds=-1"}, Ctl::replyNotOk,
         {{"ok", false}, {"error", "mute needs seconds >= 0 (0 releases)"}}},
        {{"--json", R"({"cmd":"blockers"})"}, Ctl::replyOk, {{"ok", true}, {"spans", Json::array()}}},
        {{"Status"}, Ctl::replyNotOk, {{"ok", false}}},
        {{"--json", "[1]"}, Ctl::replyNotOk, {{"ok", false}}},
    };
    for (const Case& c : cases) {
        const test::Outcome ran = ctl(home.path(), c.arguments);
        EXPECT_EQ(ran.status, c.status) << c.arguments.front() << "\n" << ran.out << ran.err;
        const Json printed = Json::parse(ran.out, nullptr, false);
        ASSERT_TRUE(printed.is_object()) << ran.out;
        for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(printed[key], value) << ran.out;
        // Laid out by the pretty writer: one member a line, "key" : value.
        EXPECT_NE(ran.out.find("\n  \"ok\" : "), std::string::npos) << ran.out;
    }
    const test::Outcome pref = ctl(home.path(), {"prefs"});
    const Json prefs = Json::parse(pref.out, nullptr, false);
    ASSERT_TRUE(prefs.contains("prefs")) << pref.out;
    for (const Json& row : prefs["prefs"]) {
        if (row.value("key", "") == "verdictCards") {
            EXPECT_EQ(row["value"], false) << "the object went as JSON";
        }
    }

    // --raw prints the one reply line exactly as it came.
    const test::Outcome raw = ctl(home.path(), {"--raw", "blockers"});
    EXPECT_EQ(raw.status, Ctl::replyOk);
    ASSERT_TRUE(raw.out.ends_with("\n"));
    EXPECT_EQ(raw.out.find('\n'), raw.out.size() - 1) << raw.out;
    EXPECT_EQ(raw.out, Json::parse(raw.out).dump() + "\n") << "the server's compact sorted line";

    const test::Outcome quit = ctl(home.path(), {"quit"});
    EXPECT_EQ(quit.status, Ctl::replyOk) << quit.out << quit.err;
    EXPECT_EQ(program.waitForExit(std::chrono::seconds(60)), 0) << program.err();
    EXPECT_EQ(ctl(home.path(), {"status"}).status, Ctl::notRunning);
}

}  // namespace
}  // namespace control_client_tests
}  // namespace burlix
