// The control commands that change the controller, through the dispatch with a test controller.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Burlix/app/BurlixControlServer.h"
#include "Burlix/persistence/JournalRecovery.h"
#include "Burlix/controller/RoviroCalibration.h"
#include "BurlixCore/library/TrainedRoviroModel.h"
#include "tests/support/TestSupport.h"
#include "tests/Burlix/app/TestController.h"

namespace burlix {
namespace controller_commands_tests {
namespace {

class ControllerCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        JournalRecovery::isReady = true;
        JournalRecovery::isQuitting = false;
    }
    json::Value ask(const std::string& line) { return *BurlixControlServer::handleNow(line, &controller); }
    test::TestController controller;
};

TEST_F(ControllerCommandsTest, ModelMakesABuiltInChoiceLiveAndAnythingElseListsTheChoices) {
    const std::string choices = "unknown model; choices: standard, expanded, experimental, guttural, trained";
    struct Row {
        std::string line;
        std::optional<RoviroModelChoice> switched;
    };
    const std::vector<Row> rows{
        {R"({"cmd":"model","choice":"expanded"})", RoviroModelChoice::expanded},
        {R"({"cmd":"model","choice":"trained"})", RoviroModelChoice::trained},
        {R"({"cmd":"model","choice":"Standard"})", std::nullopt},
        {R"({"cmd":"model","choice":5})", std::nullopt},
        {R"({"cmd":"model"})", std::nullopt},
    };
    for (const Row& row : rows) {
        controller.modelChanges.clear();
        const json::Value reply = ask(row.line);
        if (row.switched) {
            EXPECT_EQ(reply.value("ok", false), true) << row.line;
            EXPECT_EQ(reply.value("model", ""), rawValue(*row.switched)) << row.line;
            // A built-in choice never reloads the model that is already live.
            EXPECT_EQ(controller.modelChanges, (std::vector<std::pair<RoviroModelChoice, bool>>{{*row.switched, false}}));
        } else {
            EXPECT_EQ(reply, BurlixControlServer::failure(choices)) << row.line;
            EXPECT_TRUE(controller.modelChanges.empty()) << row.line;
        }
    }
}

TEST_F(ControllerCommandsTest, SoundPatchesMergeValidateAndStoreOnlyWhenEveryStepPasses) {
    const std::string popRule = R"(pop is set with {"cmd":"recognizer"} (e.g. popProbabilityThreshold); its own fields here: )";
    struct Row {
        std::string what;
        std::string line;
        bool refusing;      // a compound would not admit the change
        bool stores;        // the merged settings reach the controller
        std::string error;  // empty: ok; else the start of the failure text
    };
    const std::vector<Row> rows{
        {"a new cutoff", R"({"cmd":"sound","sound":"cluck","set":{"confidence":0.9}})", false, true, ""},
        {"two unknown keys", R"({"cmd":"sound","sound":"cluck","set":{"confidence":0.9,"x":1,"y":2}})", false, false,
         "cluck: unknown fields: 2"},
        {"an optional key", R"({"cmd":"sound","sound":"cluck","set":{"targetRecall":0.8}})", false, true, ""},
        {"part frames", R"({"cmd":"sound","sound":"cluck","set":{"minFrames":2.5}})", false, false,
         "cluck: minFrames requires whole frames"},
        {"a required key cleared", R"({"cmd":"sound","sound":"cluck","set":{"confidence":null}})", false, false,
         "cluck: "},
        // The refusal is silent: an "ok" whose settings are those still in force.
        {"refused by a compound", R"({"cmd":"sound","sound":"cluck","set":{"confidence":0.9}})", true, false, ""},
        {"no such sound", R"({"cmd":"sound","sound":"nosuch"})", false, false, "unknown sound; names: pop, cluck, "},
        {"a patch that is text", R"({"cmd":"sound","sound":"cluck","set":"confidence=0.9"})", false, false,
         "cluck: set must be an object of fields"},
        {"a patch that is a list", R"({"cmd":"sound","sound":"cluck","set":[0.9]})", false, false,
         "cluck: set must be an object of fields"},
        {"a null patch", R"({"cmd":"sound","sound":"cluck","set":null})", false, false, ""},
        {"pop without a patch", R"({"cmd":"sound","sound":"pop"})", false, false, popRule},
        {"pop's recogniser field", R"({"cmd":"sound","sound":"pop","set":{"popProbabilityThreshold":0.5}})", false,
         false, popRule},
    };
    for (const Row& row : rows) {
        controller.stored.clear();
        controller.refusing = row.refusing;
        const json::Value reply = ask(row.line);
        if (row.error.empty()) {
            EXPECT_EQ(reply.value("ok", false), true) << row.what << ": " << reply;
            EXPECT_EQ(reply["settings"], controller.settings(RoviroSound::cluck).toJSON()) << row.what;
        } else {
            EXPECT_EQ(reply.value("ok", true), false) << row.what;
            EXPECT_EQ(reply.value("error", "").rfind(row.error, 0), 0u) << row.what << ": " << reply;
        }
        EXPECT_EQ(!controller.stored.empty(), row.stores) << row.what;
    }
    controller.refusing = false;
    // Null clears an optional field again.
    ask(R"({"cmd":"sound","sound":"cluck","set":{"targetRecall":0.8}})");
    EXPECT_EQ(controller.settings(RoviroSound::cluck).targetRecall, 0.8f);
    const json::Value cleared = ask(R"({"cmd":"sound","sound":"cluck","set":{"targetRecall":null}})");
    EXPECT_FALSE(cleared["settings"].contains("targetRecall")) << cleared;
    EXPECT_EQ(controller.settings(RoviroSound::cluck).targetRecall, std::nullopt);
}

TEST_F(ControllerCommandsTest, RecognizerPatchesTakeTheOptionalCatchRateAndRefuseBadTypes) {
    const RoviroRecognizerSettings before = controller.recognizer;
    for (const std::string set : {R"({"popProbabilityThreshold":"high"})", R"({"popCooldownSeconds":null})",
                                  R"({"nothing":1})"}) {
        const json::Value reply = ask(R"({"cmd":"recognizer","set":)" + set + "}");
        EXPECT_EQ(reply.value("error", "").rfind("recognizer: ", 0), 0u) << set << ": " << reply;
        EXPECT_EQ(controller.recognizer, before) << set;
    }
    for (const std::string set : {R"("popProbabilityThreshold=0.5")", "0.5", "[]", "true"}) {
        EXPECT_EQ(ask(R"({"cmd":"recognizer","set":)" + set + "}"),
                  BurlixControlServer::failure("recognizer: set must be an object of fields"))
            << set;
        EXPECT_EQ(controller.recognizer, before) << set;
    }
    EXPECT_EQ(ask(R"({"cmd":"recognizer","set":null})")["recognizer"], before.toJSON());
    EXPECT_EQ(ask(R"({"cmd":"recognizer","set":{}})")["recognizer"], before.toJSON());
    const json::Value set = ask(R"({"cmd":"recognizer","set":{"popTargetRecall":0.9}})");
    EXPECT_EQ(set.value("ok", false), true) << set;
    EXPECT_EQ(controller.recognizer.popTargetRecall, 0.9f);
}

// The recogniser's numbers take the ranges "sound" enforces for the same quantities; a patch
// with one number out of range stores nothing at all.
TEST_F(ControllerCommandsTest, RecognizerPatchesKeepEveryNumberInItsRange) {
    struct Row {
        std::string set;
        std::string error;  // empty: stored; else the start of the failure text
    };
    const std::vector<Row> rows{
        {R"({"popProbabilityThreshold":-0.01})", "recognizer: popProbabilityThreshold is "},
        {R"({"popProbabilityThreshold":1.5})", "recognizer: popProbabilityThreshold is "},
        {R"({"cluckProbabilityThreshold":-1})", "recognizer: cluckProbabilityThreshold is "},
        {R"({"popPowerThreshold":-1})", "recognizer: popPowerThreshold is "},
        {R"({"cluckPowerThreshold":1e9})", "recognizer: cluckPowerThreshold is "},
        {R"({"popCooldownSeconds":1e308})", "recognizer: popCooldownSeconds is "},
        {R"({"cluckCooldownSeconds":-1e308})", "recognizer: cluckCooldownSeconds is "},
        {R"({"cluckSuppressesPopSeconds":-0.5})", "recognizer: cluckSuppressesPopSeconds is "},
        {R"({"popSuppressesCluckSeconds":3601})", "recognizer: popSuppressesCluckSeconds is "},
        {R"({"popTargetRecall":-1})", "recognizer: popTargetRecall is "},
        {R"({"popTargetRecall":0.9,"popCooldownSeconds":-1})", "recognizer: popCooldownSeconds is "},
        {R"({"popProbabilityThreshold":0,"cluckProbabilityThreshold":1})", ""},
        {R"({"popPowerThreshold":0,"cluckPowerThreshold":400})", ""},
        {R"({"popCooldownSeconds":0,"cluckCooldownSeconds":10,"cluckSuppressesPopSeconds":0.3})", ""},
        {R"({"popTargetRecall":1,"popSuppressesCluckSeconds":0.25})", ""},
    };
    for (const Row& row : rows) {
        const RoviroRecognizerSettings before = controller.recognizer;
        const json::Value reply = ask(R"({"cmd":"recognizer","set":)" + row.set + "}");
        const json::Value patch = json::Value::parse(row.set);
        if (row.error.empty()) {
            EXPECT_EQ(reply.value("ok", false), true) << row.set << ": " << reply;
            for (const auto& [field, value] : patch.items()) {
                EXPECT_DOUBLE_EQ(controller.recognizer.toJSON()[field].get<double>(), value.get<double>()) << field;
            }
        } else {
            EXPECT_EQ(reply.value("ok", true), false) << row.set;
            EXPECT_EQ(reply.value("error", "").rfind(row.error, 0), 0u) << row.set << ": " << reply;
            EXPECT_EQ(controller.recognizer, before) << row.set;
        }
    }
}

TEST_F(ControllerCommandsTest, CatchNeedsTheModelsCalibrationAndARecallItAdmits) {
    // The built-in standard model ships its calibration for its own sounds, not for others.
    EXPECT_EQ(ask(R"({"cmd":"catch","sound":"pop","recall":0.9})").value("ok", false), true);
    EXPECT_EQ(controller.catchRates,
              (std::vector<std::pair<std::optional<float>, RoviroSound>>{{0.9f, RoviroSound::pop}}));
    EXPECT_EQ(ask(R"({"cmd":"catch","sound":"hiss","recall":0.9})"),
              BurlixControlServer::failure("this model carries no calibration for hiss (export with --calibration)"));

    // A trained model whose manifest measured the cluck.
    const auto manifest = TrainedRoviroModel::manifestURL();
    std::filesystem::create_directories(manifest.parent_path());
    const nlohmann::json curve{{"cutoffs", {0.5, 0.9, 0.99}}, {"recall", {0.99, 0.9, 0.5}},
                               {"falsePerHour", {10, 1, 0.1}}, {"testCount", 40}};
    test::writeFile(manifest, nlohmann::json{{"calibration",
                                              {{"source", "held-out"}, {"model", "m"}, {"sets", {"a"}}, {"hours", 2.5},
                                               {"sounds", {{"cluck", curve}}}}}}
                                  .dump());
    RoviroCalibration::invalidateCache();
    controller.model = RoviroModelChoice::trained;
    const std::string fraction = "recall is a fraction above 0, at most 1";
    const std::string belowCurve = "recall for cluck is 0.5 to 1 on this model: its calibration measured no lower catch rate";
    struct Row {
        std::string request;
        std::string error;  // empty: the catch rate is set
        std::optional<float> recall;
    };
    const std::vector<Row> rows{
        {R"("recall":1.5)", fraction, {}},
        {R"("recall":-0.1)", fraction, {}},
        // A catch rate of nothing, or below every one the calibration measured, would take a
        // cutoff that lets no cluck through.
        {R"("recall":0)", fraction, {}},
        {R"("recall":5e-324)", fraction, {}},
        {R"("recall":0.49)", belowCurve, {}},
        {R"("recall":0.5)", "", 0.5f},
        {R"("recall":1)", "", 1.0f},
        {R"("recall":0.8)", "", 0.8f},
        // A recall of another type is refused, not taken as none: that would clear the catch rate.
        {R"("recall":"high")", fraction, {}},
        {R"("recall":true)", fraction, {}},
        {R"("recall":[0.8])", fraction, {}},
        {R"("recall":null)", "", std::nullopt},
        {R"("other":1)", "", std::nullopt},
    };
    for (const Row& row : rows) {
        controller.catchRates.clear();
        const json::Value reply = ask(R"({"cmd":"catch","sound":"cluck",)" + row.request + "}");
        if (row.error.empty()) {
            EXPECT_EQ(reply.value("ok", false), true) << row.request << ": " << reply;
            EXPECT_EQ(controller.catchRates, (std::vector<std::pair<std::optional<float>, RoviroSound>>{
                                                 {row.recall, RoviroSound::cluck}}))
                << row.request;
        } else {
            EXPECT_EQ(reply, BurlixControlServer::failure(row.error)) << row.request;
            EXPECT_TRUE(controller.catchRates.empty()) << row.request;
        }
    }
    // The sound's and the recogniser's own patches take a catch rate by the same rule.
    const RoviroSoundSettings cluckBefore = controller.settings(RoviroSound::cluck);
    EXPECT_EQ(ask(R"({"cmd":"sound","sound":"cluck","set":{"targetRecall":0}})"),
              BurlixControlServer::failure("cluck: " + fraction));
    EXPECT_EQ(ask(R"({"cmd":"sound","sound":"cluck","set":{"targetRecall":0.3}})"),
              BurlixControlServer::failure("cluck: " + belowCurve));
    EXPECT_EQ(controller.settings(RoviroSound::cluck), cluckBefore);
    EXPECT_EQ(ask(R"({"cmd":"sound","sound":"cluck","set":{"targetRecall":0.6}})").value("ok", false), true);
    EXPECT_EQ(controller.settings(RoviroSound::cluck).targetRecall, 0.6f);
    const RoviroRecognizerSettings recognizerBefore = controller.recognizer;
    EXPECT_EQ(ask(R"({"cmd":"recognizer","set":{"popTargetRecall":0}})"),
              BurlixControlServer::failure("recognizer: " + fraction));
    EXPECT_EQ(controller.recognizer, recognizerBefore);

    // A sound the calibration did not measure.
    EXPECT_EQ(ask(R"({"cmd":"catch","sound":"hiss","recall":0.9})").value("error", ""),
              "this model carries no calibration for hiss (export with --calibration)");
    std::filesystem::remove(manifest);
    RoviroCalibration::invalidateCache();
}

TEST_F(ControllerCommandsTest, ReapplyForcesTheModelSettingsAndPointsAtTheLogWhenNothingApplied) {
    EXPECT_EQ(ask(R"({"cmd":"reapply-model-settings"})"),
              BurlixControlServer::failure("no model settings applied; check active trained card and modelSettingsLog"));
    controller.modelSettingsInForce = true;
    EXPECT_EQ(ask(R"({"cmd":"reapply-model-settings"})").value("ok", false), true);
    EXPECT_EQ(controller.modelSettingsApplications, (std::vector<bool>{true, true}));
}

}  // namespace
}  // namespace controller_commands_tests
}  // namespace burlix
