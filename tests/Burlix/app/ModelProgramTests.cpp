// The running program and its live model: a trained model's card recommends a setting and the
// program has it in force from launch on, takes it back from the user when asked to reapply;
// a program listening on the speech-gate feed hears the live model's speech gate; a program
// following a loopback catalogue makes its newest model live, sets shadows on the socket and stops
// following when another model is used by hand; and the socket's following rows act at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "BurlixCore/library/ModelLibrary.h"
#include "BurlixCore/sound/CaptureNameAdmission.h"
#include "Platform/Http.h"
#include "tests/Burlix/app/RunningProgram.h"
#include "tests/BurlixCore/clips/ClipFileTools.h"
#include "tests/support/CheckoutPaths.h"
#include "tests/support/ControlClient.h"
#include "tests/support/ControlRequests.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/PipedProcess.h"
#include "tests/support/PrivateSoundServer.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace model_program_tests {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

Json reply(test::ControlClient& client, const Json& request) {
    const auto line = client.request(request.dump());
    if (!line) return Json();
    return Json::parse(*line, nullptr, false);
}

Json status(test::ControlClient& client) { return reply(client, {{"cmd", "status"}}); }

std::optional<double> cluckConfidence(const Json& reported) {
    const Json::json_pointer path("/sounds/cluck/confidence");
    if (!reported.is_object() || !reported.contains(path) || !reported[path].is_number()) return std::nullopt;
    return reported[path].get<double>();
}

// The library model `name` installed as the trained model in the program's home: the shipped
// standard model's network under that name, with `card` beside it.
void installTrainedModel(const fs::path& home, const std::string& name, const Json& card) {
    const fs::path models = home / ".local/share/Burlix/Models";
    const fs::path folder = models / "Library" / name;
    fs::create_directories(folder);
    const fs::path shipped = test::sourceFolder() / "resources/models";
    Json manifest = Json::parse(test::readFile(shipped / "RoviroModelManifest.json"));
    manifest["name"] = name;
    test::writeFile(folder / ModelSlot::manifest, manifest.dump());
    fs::copy_file(shipped / "RoviroModelWeights.bin", folder / ModelSlot::weights);
    test::writeFile(folder / ModelSlot::card, card.dump());
    Http::Session session;
    auto library = ModelLibrary::make(models / "Library", models / "Trained", "http://127.0.0.1:9/", session);
    ASSERT_TRUE(library->install(name));
    ASSERT_EQ(library->activeName().value_or(""), name);
}

// Asks for the status until `holds` is true of it or 30 s have passed; the last status.
template <typename Predicate>
Json statusWhen(test::ControlClient& client, Predicate holds) {
    Json last;
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < deadline;) {
        last = status(client);
        if (holds(last)) break;
    }
    return last;
}

TEST(ModelProgram, ATrainedCardsSettingIsInForceFromLaunchAndReapplyingTakesItBackFromTheUser) {
    test::TempDir home("model-settings-program");
    ASSERT_NO_FATAL_FAILURE(installTrainedModel(
        home.path(), "mine", Json{{"name", "mine"}, {"settings", {{"cluck", {{"confidence", 0.42}}}}}}));
    fs::create_directories(home / ".config/burlix");
    // The catalogue address answers nobody: the card on disk is the one in force.
    test::writeFile(home / ".config/burlix/defaults.json",
                    R"({"roviroModel":"trained","modelCatalogURL":"http://127.0.0.1:9/"})");

    test::RunningProgram program({}, home.path());
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.waitForLine("Control socket listening")) << program.err();
    test::ControlClient client(program.socketPath());

    // The session, and with it the controller that applies the card, is made once the journal
    // has recovered.
    Json launched = statusWhen(client, [](const Json& s) { return cluckConfidence(s).has_value(); });
    EXPECT_EQ(launched.value("model", ""), "trained") << launched.dump();
    ASSERT_TRUE(cluckConfidence(launched)) << launched.dump() << program.err();
    EXPECT_NEAR(*cluckConfidence(launched), 0.42, 1e-6) << launched.dump();
    bool logged = false;
    for (const Json& line : launched.value("modelSettingsLog", Json::array())) {
        // The card's name leaves the program in its admitted form.
        logged = logged || line.get<std::string>().starts_with("Model settings " + CaptureNameAdmission::modelOutput("mine") +
                                                               " sound=cluck applied digest=");
    }
    EXPECT_TRUE(logged) << launched["modelSettingsLog"].dump();

    // The user moves the cutoff; reapplying forces the card's value back over it.
    // Settings change only once the journal's recovery has ended.
    Json changed;
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < deadline;) {
        changed = reply(client, {{"cmd", "sound"}, {"sound", "cluck"}, {"set", {{"confidence", 0.7}}}});
        if (changed.value("error", "") != "Recovery in progress") break;
    }
    ASSERT_EQ(changed.value("ok", false), true) << changed.dump();
    ASSERT_NEAR(cluckConfidence(status(client)).value_or(0), 0.7, 1e-6);
    const Json reapplied = reply(client, {{"cmd", "reapply-model-settings"}});
    EXPECT_EQ(reapplied.value("ok", false), true) << reapplied.dump();
    EXPECT_NEAR(cluckConfidence(status(client)).value_or(0), 0.42, 1e-6);

    EXPECT_EQ(reply(client, {{"cmd", "quit"}}), (Json{{"ok", true}}));
    EXPECT_EQ(program.waitForExit(std::chrono::seconds(30)), 0) << program.err();
}

TEST(ModelProgram, ASpeechFeedSubscriberHearsTheLiveModelsGateOnceItListens) {
    auto started = test::PrivateSoundServer::start();
    if (!started) GTEST_SKIP() << started.error();
    std::unique_ptr<test::PrivateSoundServer> server = std::move(*started);
    test::TempDir home("speech-feed-program");

    test::RunningProgram program({}, home.path(), {"PULSE_SERVER=" + server->address()});
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.waitForLine("Control socket listening")) << program.err();
    test::ControlClient client(program.socketPath());

    // The microphone hears quiet room noise for as long as the test runs.
    std::atomic<bool> hearing = true;
    std::thread microphone([&server, &hearing] {
        const std::vector<float> quiet(1'600, 0.001f);
        server->feedWhile([&hearing] { return hearing.load(); }, quiet);
    });
    struct StopHearing {
        std::atomic<bool>& hearing;
        std::thread& microphone;
        ~StopHearing() {
            hearing = false;
            microphone.join();
        }
    } stopHearing{hearing, microphone};

    const fs::path feed = home / ".local/share/burlix/speech.sock";
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         !fs::exists(feed) && std::chrono::steady_clock::now() < deadline;) {
        (void)reply(client, {{"cmd", "cpu"}});  // the feed starts on its own queue
    }
    ASSERT_TRUE(fs::exists(feed)) << program.err();

    test::PipedProcess subscriber({"/usr/bin/socat", "-u", "UNIX-CONNECT:" + feed.string(), "STDOUT"});
    std::vector<std::string> heard;
    bool available = false;
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         !available && std::chrono::steady_clock::now() < deadline;) {
        const auto line = subscriber.readLine(5);
        if (!line) break;
        heard.push_back(*line);
        const Json packet = Json::parse(*line, nullptr, false);
        ASSERT_TRUE(packet.is_object()) << *line;
        available = packet.value("speech", Json::object()).value("available", false);
    }
    ASSERT_FALSE(heard.empty()) << "the feed sent nothing\n" << program.err();
    EXPECT_TRUE(available) << heard.back() << "\n" << program.err();
    const Json last = Json::parse(heard.back(), nullptr, false);
    EXPECT_EQ(last.value("speech", Json::object()).value("model", ""), "standard") << heard.back();

    EXPECT_EQ(reply(client, {{"cmd", "quit"}}), (Json{{"ok", true}}));
    EXPECT_EQ(program.waitForExit(std::chrono::seconds(30)), 0) << program.err();
}


// A catalogue of two models, both the shipped standard network under their own names: "older"
// and "newest" (the later training date). Every other path is a 404.
class LoopbackCatalogue {
public:
    LoopbackCatalogue() {
        const fs::path shipped = test::sourceFolder() / "resources/models";
        const std::string weights = test::readFile(shipped / "RoviroModelWeights.bin");
        Json index = Json::array();
        for (const auto& [name, trained] : {std::pair{"older", "2024-01-01T00:00:00Z"}, std::pair{"newest", "2025-01-01T00:00:00Z"}}) {
            index.push_back({{"name", name}, {"trained", trained}});
            Json manifest = Json::parse(test::readFile(shipped / "RoviroModelManifest.json"));
            manifest["name"] = name;
            files_["/" + std::string(name) + "/RoviroTrainedModelManifest.json"] = manifest.dump();
            files_["/" + std::string(name) + "/RoviroTrainedModelWeights.bin"] = weights;
        }
        files_["/index.json"] = index.dump();
    }
    std::string url() const { return server_.url(); }
    // How often the index was asked for: once at each refresh of the catalogue.
    int indexFetches() const { return indexFetches_.load(); }

private:
    std::map<std::string, std::string> files_;  // written before the server starts, read only after
    std::atomic<int> indexFetches_{0};
    test::LoopbackHttpServer server_{[this](const std::string& path) {
        if (path == "/index.json") ++indexFetches_;
        const auto found = files_.find(path);
        if (found == files_.end()) return test::LoopbackHttpServer::Reply{.status = 404};
        return test::LoopbackHttpServer::Reply{.body = found->second};
    }};
};

// One field of the program's stored preferences, as jq prints it (compact, one line).
std::string stored(const fs::path& home, const std::string& field) {
    const auto printed = test::runTool("jq -c " + test::quoted(field) + " " + test::quoted(home / ".config/burlix/defaults.json"));
    EXPECT_EQ(printed.exitCode, 0) << "jq is needed";
    std::string line = printed.output;
    while (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
}

std::string trainedName(const Json& reported) { return reported.value("trained", Json::object()).value("name", ""); }

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

TEST(ModelProgram, FollowingALoopbackCatalogueThenShadowsOnTheSocketAndAUseByHandEndsFollowing) {
    LoopbackCatalogue catalogue;
    test::TempDir home("model-follow-program");
    fs::create_directories(home / ".config/burlix");
    test::writeFile(home / ".config/burlix/defaults.json",
                    Json{{"modelCatalogURL", catalogue.url()}, {"modelAutoLatest", true}}.dump());

    test::RunningProgram program({}, home.path());
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.waitForLine("Control socket listening")) << program.err();
    test::ControlClient client(program.socketPath());

    // The launch's refresh finds "newest", downloads it and makes it live.
    // Model names leave the program in their admitted form.
    const std::string newest = CaptureNameAdmission::modelOutput("newest");
    const std::string older = CaptureNameAdmission::modelOutput("older");
    const Json followed = statusWhen(client, [&](const Json& s) { return trainedName(s) == newest; });
    ASSERT_EQ(followed.value("model", ""), "trained") << followed.dump() << program.err();
    EXPECT_EQ(trainedName(followed), newest);
    EXPECT_TRUE(program.waitForLine("Auto-latest: switching to " + newest, std::chrono::seconds(5))) << program.err();
    EXPECT_EQ(stored(home.path(), ".modelAutoLatest"), "true");

    // Each form of "shadow", and what it leaves in the stored preferences.
    const auto shadow = [&](const Json& arguments) {
        Json request = arguments;
        request["cmd"] = "shadow";
        // A loaded machine may still be in the launch's recovery, which "shadow" waits for.
        return test::askPastRecovery(client, request);
    };
    const struct {
        const char* what;
        Json arguments;
        const char* primary;  // jq's text of "shadowModel"
        const char* silent;   // jq's text of "silentShadowModels"
    } forms[] = {
        {"name", {{"name", "builtin:expanded"}}, "\"builtin:expanded\"", "null"},
        {"add with a primary appends", {{"add", "builtin:guttural"}}, "\"builtin:expanded\"", "[\"builtin:guttural\"]"},
        {"the report alone", Json::object(), "\"builtin:expanded\"", "[\"builtin:guttural\"]"},
        {"primary demotes the old one", {{"primary", "builtin:guttural"}}, "\"builtin:guttural\"", "[\"builtin:expanded\"]"},
        {"remove a silent one", {{"remove", "builtin:expanded"}}, "\"builtin:guttural\"", "[]"},
        {"name off", {{"name", "off"}}, "null", "[]"},
        {"add with no primary", {{"add", "library:older"}}, "\"library:older\"", "[]"},
    };
    for (const auto& form : forms) {
        const Json report = shadow(form.arguments);
        EXPECT_EQ(report.value("ok", false), true) << form.what << ": " << report.dump();
        EXPECT_EQ(report.value("live", ""), "library:" + newest) << form.what;
        EXPECT_EQ(stored(home.path(), ".shadowModel"), form.primary) << form.what;
        EXPECT_EQ(stored(home.path(), ".silentShadowModels"), form.silent) << form.what;
    }
    // A failed form changes nothing.
    const Json refused = shadow({{"remove", "builtin:standard"}});
    EXPECT_EQ(refused, (Json{{"ok", false}, {"error", CaptureNameAdmission::modelOutput("builtin:standard") + " isn't a shadow"}}));
    EXPECT_EQ(stored(home.path(), ".shadowModel"), "\"library:older\"");
    EXPECT_EQ(shadow({{"choices", true}}).value("choices", Json()),
              (Json{"builtin:expanded", "builtin:standard", "builtin:experimental", "builtin:guttural", "library:" + older}))
        << "newest first, the live model left out";

    // Using the older model by hand ends following: it is not the newest.
    const Json used = reply(client, {{"cmd", "use"}, {"name", "older"}});
    EXPECT_EQ(trainedName(used), older) << used.dump();
    EXPECT_EQ(stored(home.path(), ".modelAutoLatest"), "false");

    // Swapping makes the shadow live and the live model the shadow.
    ASSERT_EQ(shadow({{"name", "builtin:expanded"}}).value("ok", false), true);
    const Json swapped = shadow({{"swap", true}});
    EXPECT_EQ(swapped.value("live", ""), "builtin:expanded") << swapped.dump();
    EXPECT_EQ(stored(home.path(), ".roviroModel"), "\"expanded\"");
    EXPECT_EQ(stored(home.path(), ".shadowModel"), "\"library:older\"");

    EXPECT_EQ(reply(client, {{"cmd", "quit"}}), (Json{{"ok", true}}));
    EXPECT_EQ(program.waitForExit(std::chrono::seconds(30)), 0) << program.err();
    EXPECT_EQ(occurrences(program.err(), "Auto-latest: switching to "), 1u) << "following switched once, then stayed off";
}

// The value the "prefs" listing reports for `key`, or null.
Json prefValue(const Json& listing, const std::string& key) {
    for (const Json& row : listing.value("prefs", Json::array())) {
        if (row.value("key", "") == key) return row.value("value", Json());
    }
    return Json();
}

TEST(ModelProgram, TheSocketsFollowingRowsReachTheRunningFollowerAtOnce) {
    LoopbackCatalogue catalogue;
    test::TempDir home("model-follow-prefs-program");
    fs::create_directories(home / ".config/burlix");
    test::writeFile(home / ".config/burlix/defaults.json",
                    Json{{"modelCatalogURL", catalogue.url()}, {"modelRefreshHours", 24}}.dump());

    test::RunningProgram program({}, home.path());
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.waitForLine("Control socket listening")) << program.err();
    test::ControlClient client(program.socketPath());
    // A loaded machine may still be in the launch's recovery, which "prefs" waits for.
    const auto prefs = [&](const Json& changes) { return test::askPastRecovery(client, {{"cmd", "prefs"}, {"set", changes}}); };
    // Asks for the listing until `holds` is true of it or 30 s have passed; the last listing.
    const auto listingWhen = [&](const auto& holds) {
        Json last;
        for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
             std::chrono::steady_clock::now() < deadline;) {
            last = test::askPastRecovery(client, {{"cmd", "prefs"}});
            if (holds(last)) break;
        }
        return last;
    };
    // The launch refreshes the catalogue once; with following off nothing is made live.
    listingWhen([&](const Json&) { return catalogue.indexFetches() >= 1; });
    ASSERT_GE(catalogue.indexFetches(), 1) << program.err();
    const std::string newest = CaptureNameAdmission::modelOutput("newest");
    EXPECT_NE(trainedName(status(client)), newest);

    // Following switched on follows the newest model at once, without waiting for a refresh.
    const Json on = prefs({{"latestModel", true}});
    EXPECT_EQ(prefValue(on, "latestModel"), true) << on.dump();
    const Json followed = statusWhen(client, [&](const Json& s) { return trainedName(s) == newest; });
    EXPECT_EQ(trainedName(followed), newest) << followed.dump() << program.err();
    EXPECT_EQ(stored(home.path(), ".modelAutoLatest"), "true");

    // A new interval restarts the refresh loop, which refreshes at once.
    const int fetched = catalogue.indexFetches();
    const Json hourly = prefs({{"catalogRefreshHours", 1}});
    EXPECT_EQ(prefValue(hourly, "catalogRefreshHours"), 1.0) << hourly.dump();
    listingWhen([&](const Json&) { return catalogue.indexFetches() > fetched; });
    EXPECT_GT(catalogue.indexFetches(), fetched) << program.err();
    EXPECT_EQ(stored(home.path(), ".modelRefreshHours"), R"({"$double":1})");

    // Switched off, the follower itself reports it.
    const Json off = prefs({{"latestModel", false}});
    EXPECT_EQ(prefValue(off, "latestModel"), false) << off.dump();
    EXPECT_EQ(stored(home.path(), ".modelAutoLatest"), "false");

    EXPECT_EQ(reply(client, {{"cmd", "quit"}}), (Json{{"ok", true}}));
    EXPECT_EQ(program.waitForExit(std::chrono::seconds(30)), 0) << program.err();
    EXPECT_EQ(occurrences(program.err(), "Auto-latest: switching to "), 1u) << program.err();
}

}  // namespace
}  // namespace model_program_tests
}  // namespace burlix
