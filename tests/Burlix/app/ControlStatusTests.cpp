#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "Burlix/app/BurlixControlServer.h"
#include "Burlix/app/ControlStatusProviders.h"
#include "Burlix/controller/RoviroCalibration.h"
#include "BurlixCore/sound/CaptureNameAdmission.h"
#include "BurlixCore/sound/RoviroModelChoice.h"
#include "BurlixCore/recognizer/RoviroRecognizerStats.h"
#include "BurlixCore/library/TrainedRoviroModel.h"
#include "tests/Burlix/app/TestController.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace control_status_tests {
namespace {

using nlohmann::json;

std::set<std::string> keysOf(const json& object) {
    std::set<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.insert(key);
    return keys;
}

// A calibration curve over three cutoffs.
json curve(double recallAtTop) {
    return {{"cutoffs", {0.99, 0.95, 0.9}}, {"recall", {recallAtTop, 0.8, 0.9}}, {"falsePerHour", {0.5, 2, 6}}, {"testCount", 40}};
}

// Forgets what was read of the trained model: its summary is looked at once a second at most,
// and these tests write the manifest themselves rather than through the library.
void forgetTrainedModel() {
    TrainedRoviroModel::invalidateCache();
    RoviroCalibration::invalidateCache();
}

// Installs a trained model whose manifest holds `manifest`.
void installTrainedManifest(const json& manifest) {
    const auto path = TrainedRoviroModel::manifestURL();
    std::filesystem::create_directories(path.parent_path());
    test::writeFile(path, manifest.dump());
    forgetTrainedModel();
}

// Each test starts and ends without a trained model, whatever ran before it in this process.
class ControlStatus : public ::testing::Test {
protected:
    void SetUp() override { removeTrainedModel(); }
    void TearDown() override { removeTrainedModel(); }

    static void removeTrainedModel() {
        std::error_code ignored;
        std::filesystem::remove(TrainedRoviroModel::manifestURL(), ignored);
        forgetTrainedModel();
    }
};

TEST_F(ControlStatus, StandardModelListsItsSoundsButPopWithStoredOrDefaultSettings) {
    test::TestController controller;
    RoviroSoundSettings cluck = RoviroSoundSettings::defaults(RoviroSound::cluck);
    cluck.enabled = true;
    cluck.confidence = 0.5f;
    controller.stored[RoviroSound::cluck] = cluck;
    RoviroSoundSettings speech = RoviroSoundSettings::defaults(RoviroSound::speech);
    speech.enabled = true;
    speech.action = RoviroSoundAction::enter;
    controller.stored[RoviroSound::speech] = speech;
    // The counters are the process's and only grow: other tests' frames may be in them.
    const RoviroRecognizerStats::Snapshot before = RoviroRecognizerStats::shared().snapshot();
    RoviroRecognizerStats::shared().record(120, 40, 0.25f);

    const json status = BurlixControlServer::status(controller);
    EXPECT_EQ(status["ok"], true);
    EXPECT_EQ(status["model"], "standard");
    EXPECT_FALSE(status.contains("trained"));
    // The shipped standard model carries its calibration: what its cutoffs catch, for its sounds.
    ASSERT_TRUE(status.contains("catch"));
    ASSERT_EQ(keysOf(status["catch"]), (std::set<std::string>{"cluck", "pop"}));
    EXPECT_EQ(status["catch"]["cluck"]["cutoff"].get<double>(), 0.5);
    EXPECT_TRUE(status["catch"]["cluck"]["target"].is_null());

    std::set<std::string> expected;
    for (const RoviroSound& sound : ModelChoice::sounds(RoviroModelChoice::standard)) {
        if (sound != RoviroSound::pop) expected.insert(sound.rawValue());
    }
    EXPECT_EQ(keysOf(status["sounds"]), expected);
    EXPECT_FALSE(status["sounds"].contains("pop"));
    EXPECT_TRUE(status["sounds"].contains("cluck"));
    EXPECT_TRUE(status["sounds"].contains("background"));
    for (const auto& [name, entry] : status["sounds"].items()) {
        if (name == "cluck") {
            EXPECT_EQ(entry, cluck.toJSON());
        } else if (name == "speech") {
            // Blocker-only sounds never act, whatever is stored.
            EXPECT_EQ(entry["enabled"], false);
            EXPECT_EQ(entry["action"], "none");
        } else {
            EXPECT_EQ(entry, RoviroSoundSettings::defaults(RoviroSound(name)).toJSON()) << name;
        }
    }
    EXPECT_EQ(status["recognizer"], controller.recognizer.toJSON());
    EXPECT_EQ(status["listening"]["windowsHeard"], before.heard + 120);
    EXPECT_EQ(status["listening"]["windowsJudged"], before.judged + 40);
    EXPECT_EQ(status["listening"]["floor"], 0.25);
    EXPECT_EQ(status["metadataRecovery"]["error"], "unavailable");
    EXPECT_EQ(status["outputEcho"]["tapState"], "unavailable");
    EXPECT_EQ(status["clipWatcher"]["running"], false);
}

TEST_F(ControlStatus, RecordsThatCannotBeEncodedBecomeEmptyObjects) {
    test::TestController controller;
    controller.recognizer.popCooldownSeconds = std::numeric_limits<double>::infinity();
    RoviroSoundSettings cluck = RoviroSoundSettings::defaults(RoviroSound::cluck);
    cluck.power = std::nanf("");
    controller.stored[RoviroSound::cluck] = cluck;
    const json status = BurlixControlServer::status(controller);
    EXPECT_EQ(status["recognizer"], json::object());
    EXPECT_EQ(status["sounds"]["cluck"], json::object());
    EXPECT_EQ(status["sounds"]["speech"]["enabled"], false);
    EXPECT_NE(BurlixControlServer::encode(status), std::string(BurlixControlServer::fallbackReply));
}

TEST_F(ControlStatus, TrainedModelReportsCatchRatesAndItsManifest) {
    installTrainedManifest({
        {"name", "lab"},
        {"labels", {"pop", "cluck", "hiss", "Bad Label", "silence"}},
        {"context", {{"back", 3}, {"ahead", 1}}},
        {"schemaVersion", 2},
        {"calibration",
         {{"source", "held-out"},
          {"model", "lab"},
          {"sets", {"a"}},
          {"hours", 2.0},
          {"sounds", {{"pop", curve(0.7)}, {"cluck", curve(0.6)}, {"hiss", curve(0.5)}}}}},
    });
    test::TestController controller;
    controller.model = RoviroModelChoice::trained;
    controller.recognizer.popProbabilityThreshold = 0.95f;
    controller.recognizer.popTargetRecall = 0.8f;
    RoviroSoundSettings cluck = RoviroSoundSettings::defaults(RoviroSound::cluck);
    cluck.confidence = 0.99f;
    controller.stored[RoviroSound::cluck] = cluck;
    RoviroSoundSettings hiss = RoviroSoundSettings::defaults(RoviroSound::hiss);
    hiss.confidence = 0.5f;  // below every measured cutoff: no point
    controller.stored[RoviroSound::hiss] = hiss;

    const json status = BurlixControlServer::status(controller);
    EXPECT_EQ(status["model"], "trained");
    ASSERT_TRUE(status.contains("catch"));
    const json& rates = status["catch"];
    ASSERT_EQ(keysOf(rates), (std::set<std::string>{"cluck", "pop"}));
    EXPECT_EQ(rates["pop"], (json{{"target", 0.8}, {"recall", 0.8}, {"falsePerHour", 2}, {"cutoff", 0.95}}));
    EXPECT_EQ(rates["cluck"], (json{{"target", nullptr}, {"recall", 0.6}, {"falsePerHour", 0.5}, {"cutoff", 0.99}}));

    ASSERT_TRUE(status.contains("trained"));
    EXPECT_EQ(status["trained"], (json{{"name", CaptureNameAdmission::modelOutput("lab")}, {"labels", {"pop", "cluck", "hiss", "silence"}},
                                       {"context", {3, 1}}, {"schemaVersion", 2}}));
}

TEST_F(ControlStatus, ACalibratedModelWithoutPointsForItsSoundsHasAnEmptyCatch) {
    installTrainedManifest({
        {"labels", {"pop", "cluck"}},
        {"calibration", {{"source", "s"}, {"model", "m"}, {"sets", json::array()}, {"hours", 1.0}, {"sounds", json::object()}}},
    });
    test::TestController controller;
    controller.model = RoviroModelChoice::trained;
    const json status = BurlixControlServer::status(controller);
    EXPECT_EQ(status["catch"], json::object());
    EXPECT_EQ(status["trained"], (json{{"labels", {"pop", "cluck"}}}));
}

TEST_F(ControlStatus, AnUnreadableOrNonObjectManifestLeavesTrainedOut) {
    test::TestController controller;
    controller.model = RoviroModelChoice::trained;
    EXPECT_FALSE(BurlixControlServer::status(controller).contains("trained")) << "no manifest at all";
    installTrainedManifest(json::array({1, 2}));
    EXPECT_FALSE(BurlixControlServer::status(controller).contains("trained"));
}

TEST_F(ControlStatus, TrainedManifestFieldsAreReadOneByOne) {
    const std::string unsafeName = "take-2024-03-01T10:00:00";
    struct Case {
        const char* name;
        std::string manifest;
        std::optional<json> trained;
    };
    const std::vector<Case> cases = {
        {"context object", R"({"context":{"back":3,"ahead":1}})", json{{"context", {3, 1}}}},
        {"context array", R"({"context":[3,1]})", json{{"context", {3, 1}}}},
        {"context of one", R"({"context":[3]})", json::object()},
        {"context without ahead", R"({"context":{"back":3}})", json::object()},
        {"context of three", R"({"context":[3,1,2]})", json::object()},
        {"context of text", R"({"context":["3","1"]})", json::object()},
        {"labels filtered in order", R"({"labels":["hiss","Pop","cluck","bad label"]})", json{{"labels", {"hiss", "cluck"}}}},
        {"labels not all text", R"({"labels":["hiss",3]})", json::object()},
        {"labels not an array", R"({"labels":"hiss"})", json::object()},
        {"schema as text", R"({"schemaVersion":"2","name":"standard"})", json{{"name", "standard"}}},
        {"schema with a zero fraction", R"({"schemaVersion":2.0})", json{{"schemaVersion", 2}}},
        {"schema with a fraction", R"({"schemaVersion":2.5})", json::object()},
        {"name not text", R"({"name":7})", json::object()},
        {"unsafe name made opaque", json{{"name", unsafeName}}.dump(),
         json{{"name", CaptureNameAdmission::modelOutput(unsafeName)}}},
        {"array", "[1,2]", std::nullopt},
        {"not JSON", "{", std::nullopt},
        {"bare number", "3", std::nullopt},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        EXPECT_EQ(BurlixControlServer::trainedStatus(entry.manifest), entry.trained);
    }
    EXPECT_NE(CaptureNameAdmission::modelOutput(unsafeName), unsafeName);
}

}  // namespace
}  // namespace control_status_tests
}  // namespace burlix
