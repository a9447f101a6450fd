// "use" and "catalog" against a model library whose catalogue a loopback server serves.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Burlix/app/BurlixControlServer.h"
#include "Burlix/persistence/JournalRecovery.h"
#include "BurlixCore/library/ModelLibraryFixture.h"
#include "BurlixCore/sound/CaptureNameAdmission.h"
#include "tests/Burlix/app/ControlModelFixture.h"
#include "tests/Burlix/app/TestController.h"

namespace burlix {
namespace model_commands_tests {
namespace {

using ModelCommandsTest = test::ControlModelTest;

TEST_F(ModelCommandsTest, UseChecksTheNameBeforeAnyDownload) {
    for (const std::string line : {R"({"cmd":"use"})", R"({"cmd":"use","name":5})", R"({"cmd":"use","name":"../pops"})",
                                   R"({"cmd":"use","name":""})"}) {
        EXPECT_EQ(ask(line), BurlixControlServer::failure("expected a valid model name")) << line;
    }
    EXPECT_EQ(*library().downloading, std::nullopt);
    EXPECT_EQ(*library().error, std::nullopt);
    EXPECT_TRUE(controller.modelChanges.empty());
}

TEST_F(ModelCommandsTest, UseMakesALibraryModelTheLiveTrainedModel) {
    serve("/index.json", {.body = "[" + test::cardJSON("pops") + "]"});
    serveModel("pops", test::servedModel("p", "pops"));
    const json::Value reply = ask(R"({"cmd":"use","name":"pops"})");
    EXPECT_EQ(reply.value("ok", false), true) << reply.dump();
    EXPECT_EQ(controller.modelChanges, (std::vector<std::pair<RoviroModelChoice, bool>>{{RoviroModelChoice::trained, true}}));
    EXPECT_EQ(library().activeName(), "pops");
    // The test passed its own controller: following the newest model is not the session's concern.
    EXPECT_EQ(chosenByHand, 0);
}

TEST_F(ModelCommandsTest, AFailedUseChangesNothingAndSaysWhy) {
    const json::Value reply = ask(R"({"cmd":"use","name":"missing"})");
    ASSERT_EQ(reply.value("ok", true), false);
    const std::string error = reply.value("error", "");
    EXPECT_TRUE(error == *library().error || error == "couldn't use " + CaptureNameAdmission::modelOutput("missing"))
        << error;
    EXPECT_TRUE(controller.modelChanges.empty());
}

TEST_F(ModelCommandsTest, CatalogListsAdmittedNamesAndKeepsThemWhenARefreshFails) {
    // A name that may not leave the process as it is.
    const std::string privateName = "serial-4815162342";
    // A model choice's raw value is one that may.
    serve("/index.json", {.body = "[" + test::cardJSON(privateName) + "," + test::cardJSON("expanded") + "]"});
    const json::Value refreshed = ask(R"({"cmd":"catalog","refresh":true})");
    const std::string shown = CaptureNameAdmission::modelOutput(privateName);
    ASSERT_NE(shown, privateName);
    EXPECT_EQ(refreshed, (json::Value{{"ok", true}, {"live", nullptr}, {"installed", json::Value::array()},
                                       {"catalog", {shown, "expanded"}}}));
    EXPECT_EQ(refreshed.dump().find(privateName), std::string::npos);

    serve("/index.json", {.status = 500, .body = "down"});
    EXPECT_EQ(ask(R"({"cmd":"catalog","refresh":true})"), refreshed);
    EXPECT_EQ(ask(R"({"cmd":"catalog"})"), refreshed);
}

}  // namespace
}  // namespace model_commands_tests
}  // namespace burlix
