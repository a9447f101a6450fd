// The device key and its registration with the trigger-log service, against a loopback server
// that stands for the service (BURLIX_TRIGGER_LOG_URL points at it).
#include "BurlixCore/telemetry/TriggerLogCredential.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Platform/Process.h"
#include "Platform/UserDefaults.h"
#include "support/LoopbackHttpServer.h"
#include "support/TestSupport.h"
#include "tests/BurlixCore/telemetry/LeavesUnregistered.h"

namespace burlix {
namespace trigger_log_credential_tests {
namespace {

using test::LoopbackHttpServer;
using Reply = LoopbackHttpServer::Reply;
using Json = nlohmann::json;

// The service with one answer for every request.
struct Service {
    explicit Service(int status, std::string body = {})
        : server(LoopbackHttpServer::RequestHandler([status, body](const LoopbackHttpServer::Received&) {
              return Reply{.status = status, .body = body};
          })) {
        ::setenv("BURLIX_TRIGGER_LOG_URL", server.url().c_str(), 1);
    }
    LoopbackHttpServer server;
};

std::string sha256sum(const std::string& text) {
    const test::TempDir folder("key");
    const auto path = folder / "key.txt";
    std::ofstream(path) << text;
    Process::Options options;
    options.executable = "/usr/bin/sha256sum";
    options.arguments = {path.string()};
    options.environment = Process::currentEnvironment();
    options.outputLimit = 4096;
    const auto result = Process::run(options);
    EXPECT_TRUE(result.has_value() && result->succeeded());
    return result ? result->output.substr(0, 64) : std::string();
}

TEST(TriggerLogCredential, NamesAreCleanedToLettersNumbersAndThreeMarks) {
    struct Case {
        std::string name;
        std::optional<std::string> cleaned;
    };
    const Case cases[] = {
        {"My Mac (2)", "My-Mac-2"},
        {"   ", "---"},
        {"Zoë_ Łódź.3-ü", "Zoë_-Łódź.3-ü"},
        {"東京 ٣", "東京-٣"},
        {"!!//", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TriggerLogCredential::cleanedName(c.name), c.cleaned) << c.name;
    }
}

TEST(TriggerLogCredential, KeysAreUrlSafeAndTheirDigestIsTheShaOfTheirText) {
    const std::string key = TriggerLogCredential::makeKey();
    EXPECT_EQ(key.size(), 43u);
    EXPECT_EQ(key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
    EXPECT_NE(key, TriggerLogCredential::makeKey());
    EXPECT_EQ(TriggerLogCredential::keyDigest(key), sha256sum(key));
}

TEST(TriggerLogCredential, TheTokenFileIsPrivateAndReadTrimmed) {
    EXPECT_EQ(TriggerLogCredential::read(), "");
    ASSERT_TRUE(TriggerLogCredential::save("abc"));
    struct stat status {};
    ASSERT_EQ(::stat(TriggerLogCredential::file().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    std::ofstream(TriggerLogCredential::file()) << "  key-with-space\n";
    EXPECT_EQ(TriggerLogCredential::read(), "key-with-space");
    EXPECT_TRUE(TriggerLogCredential::save(""));
    EXPECT_FALSE(std::filesystem::exists(TriggerLogCredential::file()));
    EXPECT_TRUE(TriggerLogCredential::save(""));
}

TEST(TriggerLogCredential, RegistrationAnswersForEveryStatus) {
    struct Case {
        int status;
        std::string text;
        bool stored;
    };
    const Case cases[] = {
        {200, "Registered as My-Mac-2", true},
        {409, "My-Mac-2 is already registered (revoke it first, or pick another name)", false},
        {403, "Enrollment is closed (ask whoever runs the trigger-log service to open it)", false},
        {201, "Registration failed (HTTP 201)", false},
        {500, "Registration failed (HTTP 500)", false},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(TriggerLogCredential::save(""));
        ASSERT_TRUE(UserDefaults::standard().remove(TriggerLogCredential::nameKey));
        Service service(c.status);
        EXPECT_EQ(TriggerLogCredential::registerDevice("My Mac (2)"), c.text);
        const auto request = service.server.received().at(0);
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.target, "/burlix/register");
        EXPECT_EQ(request.header("Content-Type"), "application/json");
        EXPECT_EQ(request.header("Authorization"), std::nullopt);
        const Json body = Json::parse(request.body);
        EXPECT_EQ(body.size(), 3u);
        EXPECT_EQ(body["name"], "My-Mac-2");
        EXPECT_EQ(body["enrollToken"], std::string(TriggerLogCredential::enrollToken()));
        const std::string key = TriggerLogCredential::read();
        EXPECT_EQ(!key.empty(), c.stored) << c.status;
        EXPECT_EQ(TriggerLogCredential::name(), c.stored ? "My-Mac-2" : "") << c.status;
        if (c.stored) {
            EXPECT_EQ(body["keyDigest"], TriggerLogCredential::keyDigest(key));
        }
    }
    EXPECT_EQ(TriggerLogCredential::registerDevice("!!"), "Name required");
    ::setenv("BURLIX_TRIGGER_LOG_URL", "http://127.0.0.1:1/", 1);
    EXPECT_EQ(TriggerLogCredential::registerDevice("Mac"), "Registration failed (no connection)");
}

TEST(TriggerLogCredential, AKeyThatCannotBeSavedLeavesTheOldOneAndTheName) {
    test::LeavesUnregistered unregistered;  // the folder standing for the token file goes too
    ASSERT_TRUE(TriggerLogCredential::save("old-key"));
    ASSERT_TRUE(UserDefaults::standard().set(TriggerLogCredential::nameKey, "Old"));
    // A file where the token's folder should be would make saving fail; here a folder where the
    // token file should be does.
    std::filesystem::remove(TriggerLogCredential::file());
    std::filesystem::create_directory(TriggerLogCredential::file());
    std::ofstream(TriggerLogCredential::file() / "inside") << "x";
    Service service(200);
    EXPECT_EQ(TriggerLogCredential::registerDevice("New"), "Registered, but saving the key failed");
    EXPECT_EQ(TriggerLogCredential::name(), "Old");
}

TEST(TriggerLogCredential, RenameAndRefreshFollowTheService) {
    test::LeavesUnregistered unregistered;
    struct Case {
        int status;
        std::string text;
        std::string name;
    };
    const Case cases[] = {
        {200, "Renamed to New-Name", "New-Name"},
        {409, "New-Name is already taken", "Old"},
        {401, "This device isn't registered", "Old"},
        {500, "Rename failed (HTTP 500)", "Old"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(UserDefaults::standard().set(TriggerLogCredential::nameKey, "Old"));
        Service service(c.status);
        EXPECT_EQ(TriggerLogCredential::rename("New Name"), c.text);
        EXPECT_EQ(TriggerLogCredential::name(), c.name);
        const auto request = service.server.received().at(0);
        EXPECT_EQ(request.header("Authorization"), "Bearer ");  // no key stored
        EXPECT_EQ(request.header("Content-Type"), std::nullopt);
        EXPECT_EQ(Json::parse(request.body), (Json{{"name", "New-Name"}}));
    }

    {
        Service service(200, R"({"name":"Anna's Mac!"})");
        TriggerLogCredential::refreshName();  // no key: no request
        EXPECT_TRUE(service.server.received().empty());
        ASSERT_TRUE(TriggerLogCredential::save("the-key"));
        TriggerLogCredential::refreshName();
        EXPECT_EQ(TriggerLogCredential::name(), "Anna's Mac!");
        EXPECT_EQ(service.server.received().at(0).header("Authorization"), "Bearer the-key");
    }
    for (const auto& [status, body] : std::vector<std::pair<int, std::string>>{
             {200, "[]"}, {200, R"({"name":5})"}, {200, "not json"}, {401, R"({"name":"X"})"}}) {
        Service service(status, body);
        TriggerLogCredential::refreshName();
        EXPECT_EQ(TriggerLogCredential::name(), "Anna's Mac!") << body;
    }
}

}  // namespace
}  // namespace trigger_log_credential_tests
}  // namespace burlix
