// The running program and its live model: a trained model's card recommends a setting and the
// program has it in force from launch on, takes it back from the user when asked to reapply;
// and a program listening on the speech-gate feed hears the live model's speech gate.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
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
#include "tests/support/ControlClient.h"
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
    const fs::path shipped = fs::path(BURLIX_SOURCE_DIR) / "resources/models";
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
        while (hearing) server->feed(quiet);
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

}  // namespace
}  // namespace model_program_tests
}  // namespace burlix
