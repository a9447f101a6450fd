// Fetching fired events back from a loopback server that stands for the trigger-log service
// (BURLIX_TRIGGER_LOG_URL points at it), page by page.
#include "BurlixCore/telemetry/TriggerLog.h"

#include <cstdlib>
#include <deque>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "BurlixCore/telemetry/TriggerLogCredential.h"
#include "support/LoopbackHttpServer.h"
#include "tests/BurlixCore/telemetry/LeavesUnregistered.h"

namespace burlix {
namespace trigger_log_fired_tests {
namespace {

using test::LoopbackHttpServer;
using Reply = LoopbackHttpServer::Reply;
using Json = nlohmann::json;

// 2026-03-01T00:00:00Z and a day later.
const Clock::Date since = Clock::Date(std::chrono::seconds(1772323200));
const Clock::Date until = since + std::chrono::hours(24);
constexpr const char* sinceText = "2026-03-01T00:00:00.000Z";
constexpr const char* untilQuery = "until=2026-03-02T00%3A00%3A00.000Z";

Json firedJSON(const std::string& onset, const std::string& sound = "pop") {
    return {{"sound", sound}, {"onset", onset}, {"start", onset}, {"end", onset}};
}

FiredEvent fired(const std::string& onset, const std::string& sound = "pop") {
    return FiredEvent{.sound = sound, .onset = onset, .start = onset, .end = onset};
}

// A page of `count` events whose onsets count up in milliseconds from `firstMillisecond`, the
// last `sharedTail` of them sharing the last onset. Written as text: a hundred pages of these
// make a test slow enough under the sanitizers when built as JSON values first.
std::string page(std::size_t count, std::size_t firstMillisecond, std::size_t sharedTail = 1) {
    std::string text = R"({"events":[)";
    for (std::size_t index = 0; index < count; ++index) {
        const std::size_t millisecond = firstMillisecond + std::min(index, count - sharedTail);
        const std::string onset = fmt::format("2026-03-01T00:{:02}:{:02}.{:03}Z", millisecond / 60000,
                                              millisecond / 1000 % 60, millisecond % 1000);
        if (index > 0) text += ',';
        text += fmt::format(R"({{"sound":"pop{}","onset":"{}","start":"{}","end":"{}"}})", index, onset, onset, onset);
    }
    return text + "]}";
}

// The service: scripted replies in order (an empty page once they run out).
struct Service {
    Service()
        : server(LoopbackHttpServer::RequestHandler([this](const LoopbackHttpServer::Received&) {
              std::lock_guard lock(mutex);
              if (replies.empty()) return Reply{.body = R"({"events":[]})"};
              Reply next = std::move(replies.front());
              replies.pop_front();
              return next;
          })) {
        ::setenv("BURLIX_TRIGGER_LOG_URL", server.url().c_str(), 1);
    }
    void add(int status, const std::string& body) {
        std::lock_guard lock(mutex);
        replies.push_back(Reply{.status = status, .body = body});
    }
    void add(const Json& body) { add(200, body.dump()); }

    std::mutex mutex;
    std::deque<Reply> replies;
    LoopbackHttpServer server;
};

TEST(TriggerLogFired, WithoutAKeyNothingIsAsked) {
    Service service;
    const auto result = TriggerLog::fired(since, until);
    EXPECT_TRUE(result.events.empty());
    EXPECT_EQ(result.failure, "This device isn't registered");
    EXPECT_TRUE(service.server.received().empty());
}

TEST(TriggerLogFired, OnePageIsDecodedOrFailsWhole) {
    const Json full = {{"sound", "hiss"},    {"onset", "a"},       {"start", "b"},
                       {"end", "c"},         {"node", "n"},        {"confidence", 0.93},
                       {"model", "standard"}, {"verdict", {"good"}}, {"extra", {{"x", 1}}}};
    const FiredEvent fullEvent{.sound = "hiss", .onset = "a", .start = "b", .end = "c", .node = "n",
                               .confidence = 0.93, .model = "standard", .verdict = std::vector<std::string>{"good"}};
    Json nulls = firedJSON("x");
    nulls["node"] = nullptr;
    nulls["confidence"] = nullptr;
    nulls["model"] = nullptr;
    nulls["verdict"] = nullptr;
    Json endless = firedJSON("x");
    endless.erase("end");
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::vector<FiredEvent> events;
        std::optional<std::string> failure;
    };
    const Case cases[] = {
        {"three events", 200, Json{{"events", {firedJSON("1"), firedJSON("2"), firedJSON("3")}}}.dump(),
         {fired("1"), fired("2"), fired("3")}, std::nullopt},
        {"every field", 200, Json{{"events", {full}}}.dump(), {fullEvent}, std::nullopt},
        {"optional fields null", 200, Json{{"events", {nulls}}}.dump(), {fired("x")}, std::nullopt},
        {"no events", 200, R"({"events":[]})", {}, std::nullopt},
        {"other lists of events", 200, Json{{"events", {firedJSON("1")}}, {"more", {firedJSON("2")}}}.dump(),
         {fired("1")}, std::nullopt},
        {"a member of another shape", 200, R"({"events":[],"count":3})", {}, "Fetch failed (HTTP 200)"},
        {"an event without end", 200, Json{{"events", {firedJSON("1"), endless}}}.dump(), {}, "Fetch failed (HTTP 200)"},
        {"no events member", 200, Json{{"fired", {firedJSON("1")}}}.dump(), {}, "Fetch failed (HTTP 200)"},
        {"not JSON", 200, "<html>", {}, "Fetch failed (HTTP 200)"},
        {"a confidence that is text", 200, R"({"events":[{"sound":"s","onset":"o","start":"s","end":"e","confidence":"1"}]})",
         {}, "Fetch failed (HTTP 200)"},
        {"unknown key", 401, "", {}, "This device isn't registered"},
        {"service error", 503, "", {}, "Fetch failed (HTTP 503)"},
    };
    test::LeavesUnregistered unregistered;
    ASSERT_TRUE(TriggerLogCredential::save("device-key"));
    for (const auto& c : cases) {
        Service service;
        service.add(c.status, c.body);
        const auto result = TriggerLog::fired(since, until);
        EXPECT_EQ(result.events, c.events) << c.name;
        EXPECT_EQ(result.failure, c.failure) << c.name;
        const auto requests = service.server.received();
        ASSERT_EQ(requests.size(), 1u) << c.name;
        EXPECT_EQ(requests[0].method, "GET");
        EXPECT_EQ(requests[0].target,
                  std::string("/burlix/fired?since=2026-03-01T00%3A00%3A00.000Z&") + untilQuery);
        EXPECT_EQ(requests[0].header("Authorization"), "Bearer device-key");
    }
    ::setenv("BURLIX_TRIGGER_LOG_URL", "http://127.0.0.1:1/", 1);
    const auto offline = TriggerLog::fired(since, until);
    EXPECT_TRUE(offline.events.empty());
    EXPECT_EQ(offline.failure, "No connection");
}

TEST(TriggerLogFired, FullPagesAreFollowedFromTheirLastOnset) {
    test::LeavesUnregistered unregistered;
    ASSERT_TRUE(TriggerLogCredential::save("device-key"));
    const auto sinceOf = [](const LoopbackHttpServer::Received& request) {
        const auto start = request.target.find("since=") + 6;
        return request.target.substr(start, request.target.find('&') - start);
    };
    {
        // The first page ends with three events at one instant; the second repeats two of them
        // and brings a third of that instant and one later event.
        Service service;
        const Json first = Json::parse(page(5000, 0, 3));
        const Json last = first["events"].back();
        const std::string lastOnset = last["onset"];
        Json repeated = {{"events",
                          {first["events"][4998], last, firedJSON(lastOnset, "cluck"), firedJSON("2026-03-01T00:00:59.000Z")}}};
        service.add(first);
        service.add(repeated);
        const auto result = TriggerLog::fired(since, until);
        EXPECT_EQ(result.failure, std::nullopt);
        ASSERT_EQ(result.events.size(), 5002u);
        EXPECT_EQ(result.events[5000], fired(lastOnset, "cluck"));
        EXPECT_EQ(result.events[5001].onset, "2026-03-01T00:00:59.000Z");
        const auto requests = service.server.received();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(sinceOf(requests[0]), "2026-03-01T00%3A00%3A00.000Z");
        EXPECT_EQ(sinceOf(requests[1]), "2026-03-01T00%3A00%3A04.997Z");
        EXPECT_EQ(lastOnset, "2026-03-01T00:00:04.997Z");
        EXPECT_TRUE(requests[1].target.ends_with(untilQuery));
    }
    {
        // A full page at the cursor's own instant cannot move the cursor: the fetch ends there.
        Service service;
        Json same = Json{{"events", Json::array()}};
        for (int index = 0; index < 5000; ++index) same["events"].push_back(firedJSON(sinceText, "s" + std::to_string(index)));
        service.add(same);
        const auto result = TriggerLog::fired(since, until);
        EXPECT_EQ(result.failure, std::nullopt);
        EXPECT_EQ(result.events.size(), 5000u);
        EXPECT_EQ(service.server.received().size(), 1u);
    }
    {
        // A later page failing throws away what came before.
        Service service;
        service.add(200, page(5000, 0));
        service.add(500, "");
        const auto result = TriggerLog::fired(since, until);
        EXPECT_TRUE(result.events.empty());
        EXPECT_EQ(result.failure, "Fetch failed (HTTP 500)");
    }
}

// A full page whose onsets are short counting numbers: the client takes an onset as it comes.
std::string compactPage(std::size_t count, std::size_t first) {
    std::string text = R"({"events":[)";
    for (std::size_t index = 0; index < count; ++index) {
        if (index > 0) text += ',';
        text += fmt::format(R"({{"sound":"pop","onset":"{0}","start":"{0}","end":"{0}"}})", first + index);
    }
    return text + "]}";
}

TEST(TriggerLogFired, AServiceThatNeverEndsIsLeftAfterAHundredPages) {
    test::LeavesUnregistered unregistered;
    ASSERT_TRUE(TriggerLogCredential::save("device-key"));
    Service service;
    // Pages of 50 stand for the service's 5,000: the bound is on pages, not on their size.
    const TriggerLog::Paging paging{.pageEvents = 50};
    for (std::size_t index = 0; index < 101; ++index) service.add(200, compactPage(50, index * 50));
    const auto result = TriggerLog::fired(since, until, paging);
    EXPECT_TRUE(result.events.empty());
    EXPECT_EQ(result.failure, "Fetch failed (too many events)");
    EXPECT_EQ(service.server.received().size(), 100u);
}

}  // namespace
}  // namespace trigger_log_fired_tests
}  // namespace burlix
