// The control commands that change the controller, through the dispatch with a test controller.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Burlix/app/BurlixControlServer.h"
#include "Burlix/app/JournalRecovery.h"
#include "tests/Burlix/app/TestController.h"

namespace burlix {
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

}  // namespace
}  // namespace burlix
