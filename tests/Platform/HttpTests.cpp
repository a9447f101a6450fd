// The HTTP client against a real server on 127.0.0.1 started by each test.
#include "Platform/Http.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <latch>
#include <map>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "Platform/Dispatch.h"
#include "support/ExecutorPump.h"
#include "support/LoopbackHttpServer.h"
#include "support/TestSupport.h"

namespace burlix {
namespace http_tests {
namespace {

using test::LoopbackHttpServer;
using Kind = Http::Error::Kind;
using Reply = LoopbackHttpServer::Reply;

// Answers from a fixed table of paths; anything else is a 404.
LoopbackHttpServer::Handler table(std::map<std::string, Reply> replies) {
    return [replies = std::move(replies)](const std::string& path) {
        const auto found = replies.find(path);
        return found != replies.end() ? found->second : Reply{.status = 404, .body = "missing"};
    };
}

Http::Request requestFor(const std::string& url) {
    return Http::Request{.url = url};
}

TEST(Http, AnswersOfAnyStatusArriveWithTheirBodies) {
    const std::string big(300 * 1024, 'w');
    LoopbackHttpServer server(table({
        {"/index.json", {.body = "[]"}},
        {"/error", {.status = 500, .body = "oops"}},
        {"/cached", {.status = 304}},
        {"/pieces", {.body = big, .pieceBytes = 1000}},
        {"/until-close", {.body = "closed ends it", .noLength = true}},
    }));
    struct Case {
        std::string path;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {"index.json", 200, "[]"},
        {"error", 500, "oops"},
        {"cached", 304, ""},
        {"nothing-here", 404, "missing"},
        {"pieces", 200, big},
        {"until-close", 200, "closed ends it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto result = Http::get(requestFor(server.url(c.path)));
        ASSERT_TRUE(result.has_value()) << result.error().detail;
        EXPECT_EQ(result->status, c.status);
        EXPECT_EQ(result->body, c.body);
        EXPECT_EQ(result->bodyBytes, static_cast<std::int64_t>(c.body.size()));
    }
}

TEST(Http, RefusedAndBrokenTransfersFailWithTheirKind) {
    LoopbackHttpServer server(table({
        {"/truncated", {.body = "only half", .declaredLength = 100}},
        {"/to-ftp", {.status = 302, .headers = {{"Location", "ftp://127.0.0.1/file"}}}},
        {"/to-file", {.status = 302, .headers = {{"Location", "file:///etc/passwd"}}}},
        {"/loop", {.status = 302, .headers = {{"Location", "/loop"}}}},
    }));
    // A port nothing listens on: bind one, then close it.
    std::string closedURL;
    {
        LoopbackHttpServer closed(table({}));
        closedURL = closed.url("x");
    }
    struct Case {
        std::string url;
        Kind kind;
    };
    const Case cases[] = {
        {server.url("truncated"), Kind::networkConnectionLost},
        {server.url("to-ftp"), Kind::unsupportedURL},
        {server.url("to-file"), Kind::unsupportedURL},
        {server.url("loop"), Kind::tooManyRedirects},
        {"ftp://127.0.0.1/index.json", Kind::unsupportedURL},
        {"", Kind::badURL},
        {"not a url", Kind::badURL},
        {closedURL, Kind::cannotConnectToHost},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto result = Http::get(requestFor(c.url));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, c.kind) << result.error().detail;
        EXPECT_FALSE(result.error().describe().empty());
    }
}

TEST(Http, RedirectsToHttpAreFollowed) {
    LoopbackHttpServer server(table({
        {"/old", {.status = 301, .headers = {{"Location", "/new"}}}},
        {"/new", {.body = "moved"}},
    }));
    const auto result = Http::get(requestFor(server.url("old")));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->body, "moved");
    EXPECT_EQ(result->url, server.url("new"));
}

TEST(Http, LoopbackAddressesNeverGoThroughAProxy) {
    LoopbackHttpServer server(table({{"/index.json", {.body = "direct"}}}));
    ::setenv("http_proxy", "http://127.0.0.1:1", 1);
    ::setenv("no_proxy", "updates.example", 1);
    const auto result = Http::get(requestFor(server.url("index.json")));
    ASSERT_TRUE(result.has_value()) << result.error().detail;
    EXPECT_EQ(result->body, "direct");
}

TEST(Http, BodiesBeyondTheCapAreRefusedWhetherDeclaredOrNot) {
    const std::string body(5000, 'b');
    LoopbackHttpServer server(table({
        {"/declared", {.body = body}},
        {"/undeclared", {.body = body, .pieceBytes = 512, .noLength = true}},
        {"/exact", {.body = body.substr(0, 4096)}},
    }));
    test::TempDir folder("http");
    for (const bool toFile : {false, true}) {
        for (const std::string path : {"declared", "undeclared"}) {
            SCOPED_TRACE(path + (toFile ? " to a file" : " in memory"));
            auto request = requestFor(server.url(path));
            request.maximumBodyBytes = 4096;
            if (toFile) request.bodyFile = folder / (path + ".bin");
            const auto result = Http::get(request);
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().kind, Kind::dataLengthExceedsMaximum);
            if (toFile) {
                EXPECT_FALSE(std::filesystem::exists(*request.bodyFile)) << "a refused body leaves no file";
            }
        }
    }
    auto exact = requestFor(server.url("exact"));
    exact.maximumBodyBytes = 4096;
    const auto result = Http::get(exact);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->bodyBytes, 4096);
}

TEST(Http, BodyFilesHoldTheWholeBodyAndNeverReplaceOrFollowAnything) {
    LoopbackHttpServer server(table({
        {"/weights", {.body = std::string(70000, 'x'), .pieceBytes = 7000}},
        {"/truncated", {.body = "partial", .declaredLength = 50}},
    }));
    test::TempDir folder("http");

    auto request = requestFor(server.url("weights"));
    request.bodyFile = folder / "weights.bin";
    const auto result = Http::get(request);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->body.empty());
    EXPECT_EQ(result->bodyBytes, 70000);
    EXPECT_EQ(test::readFile(*request.bodyFile), std::string(70000, 'x'));

    // An existing file, or a link to one, is left alone.
    test::writeFile(folder / "target", "keep");
    std::filesystem::create_symlink(folder / "target", folder / "link");
    for (const std::string name : {"target", "link"}) {
        SCOPED_TRACE(name);
        auto again = requestFor(server.url("weights"));
        again.bodyFile = folder / name;
        const auto refused = Http::get(again);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().kind, Kind::cannotWriteToFile);
        EXPECT_EQ(test::readFile(folder / "target"), "keep");
    }

    auto truncated = requestFor(server.url("truncated"));
    truncated.bodyFile = folder / "truncated.bin";
    const auto cut = Http::get(truncated);
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().kind, Kind::networkConnectionLost);
    EXPECT_FALSE(std::filesystem::exists(*truncated.bodyFile)) << "a truncated body leaves no file";
}

TEST(Http, AStalledAnswerTimesOutOnTheRequestsClock) {
    LoopbackHttpServer server(table({{"/stall", {.stall = true}}}));
    FakeClock clock;
    auto request = requestFor(server.url("stall"));
    request.clock = &clock;
    std::optional<Http::Result> result;
    std::promise<void> ended;
    std::future<void> done = ended.get_future();
    std::thread transfer([&] {
        result = Http::get(request);
        ended.set_value();
    });
    server.waitForRequests(1);
    // The transfer notes its first progress when its thread comes round to it, on the clock as it
    // is then: the clock moves on until the stalled answer gives up.
    do {
        clock.advance(61);
    } while (done.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready);
    transfer.join();
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error().kind, Kind::timedOut);
}

TEST(HttpSession, ReportsOnTheGivenExecutorAndCancelsWhatIsLeftWhenDestroyed) {
    LoopbackHttpServer server(table({{"/index.json", {.body = "[1]"}}, {"/stall", {.stall = true}}}));
    auto main = std::make_shared<test::ExecutorPump>();
    std::vector<std::string> outcomes;
    {
        Http::Session session;
        std::latch done(1);
        session.get(requestFor(server.url("index.json")), main, [&](Http::Result result) {
            EXPECT_TRUE(main->isCurrent());
            outcomes.push_back(result ? result->body : "failed");
            done.count_down();
        });
        main->wait(done);
        session.get(requestFor(server.url("stall")), main, [&](Http::Result result) {
            outcomes.push_back(result ? "answered" : result.error().describe());
        });
        server.waitForRequests(2);
    }
    main->pumpUntil([&] { return outcomes.size() == 2; });
    EXPECT_EQ(outcomes, (std::vector<std::string>{"[1]", Http::Error{Kind::cancelled, ""}.describe()}));
}

TEST(Http, PostsCarryTheirHeadersBodyAndQueryAsGiven) {
    LoopbackHttpServer server(LoopbackHttpServer::RequestHandler(
        [](const LoopbackHttpServer::Received&) { return Reply{.status = 201, .body = "{}"}; }));
    const std::string longBody(200 * 1024, 'x');  // large enough that a client might hold it back for "100-continue"
    struct Case {
        Http::Request request;
        std::string method;
        std::string target;
        std::optional<std::string> contentType;
        std::optional<std::string> authorization;
    };
    const Case cases[] = {
        {{.url = server.url("burlix/triggers"), .method = "POST",
          .headers = {{"Authorization", "Bearer k"}, {"Content-Type", "application/x-ndjson"}}, .body = "{\"a\":1}\n"},
         "POST", "/burlix/triggers", "application/x-ndjson", "Bearer k"},
        {{.url = server.url("burlix/rename"), .method = "POST", .headers = {{"Authorization", "Bearer "}}, .body = longBody},
         "POST", "/burlix/rename", std::nullopt, "Bearer "},
        {{.url = server.url("burlix/fired"), .queryItems = {{"since", "2026-03-01T09:15:02.250Z"}, {"until", "a b&c"}}},
         "GET", "/burlix/fired?since=2026-03-01T09%3A15%3A02.250Z&until=a%20b%26c", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto result = Http::send(c.request);
        ASSERT_TRUE(result.has_value()) << c.target;
        EXPECT_EQ(result->status, 201);
        const auto received = server.received().back();
        EXPECT_EQ(received.method, c.method);
        EXPECT_EQ(received.target, c.target);
        EXPECT_EQ(received.body, c.request.body) << c.target;
        EXPECT_EQ(received.header("content-type"), c.contentType) << c.target;
        EXPECT_EQ(received.header("Authorization"), c.authorization) << c.target;
        EXPECT_EQ(received.header("Expect"), std::nullopt);
    }
}

TEST(HttpURLs, NamesAreEncodedAsOnePathComponent) {
    struct Case {
        std::string name;
        std::string encoded;
    };
    const Case cases[] = {
        {"pops-2024", "pops-2024"},
        {"Pop Model 2", "Pop%20Model%202"},
        {"a/../b", "a%2F..%2Fb"},
        {"what?x#y", "what%3Fx%23y"},
        {"100%", "100%25"},
        {"caf\xC3\xA9", "caf%C3%A9"},
        {"~_.-", "~_.-"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Http::percentEncodedPathComponent(c.name), c.encoded) << c.name;
    }
    EXPECT_EQ(Http::appendingPathComponent("http://h/models", "index.json"), "http://h/models/index.json");
    EXPECT_EQ(Http::appendingPathComponent("http://h/models/", "index.json"), "http://h/models/index.json");
    const std::vector<std::pair<std::string, std::string>> items = {{"since", "x y"}, {"until", "z"}};
    EXPECT_EQ(Http::appendingQueryItems("http://h/f", {}), "http://h/f");
    EXPECT_EQ(Http::appendingQueryItems("http://h/f", items), "http://h/f?since=x%20y&until=z");
    EXPECT_EQ(Http::appendingQueryItems("http://h/f?a=1#top", items), "http://h/f?a=1&since=x%20y&until=z#top");
}

TEST(HttpURLs, OnlyAbsoluteAddressesWithAHostAreValid) {
    for (const std::string text : {"http://127.0.0.1:8/x", "https://updates.example/models/"}) {
        EXPECT_TRUE(Http::isValidURL(text)) << text;
    }
    for (const std::string text : {"", "models", "/models/index.json", "http://"}) {
        EXPECT_FALSE(Http::isValidURL(text)) << text;
    }
}

}  // namespace
}  // namespace http_tests
}  // namespace burlix
