// "shadow" through the control server's handler, with a test controller and a model library
// whose catalogue a loopback server serves.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Burlix/app/BurlixControlServer.h"
#include "Burlix/persistence/JournalRecovery.h"
#include "Burlix/models/ShadowDayLog.h"
#include "BurlixCore/library/ModelLibraryFixture.h"
#include "BurlixCore/sound/CaptureNameAdmission.h"
#include "BurlixCore/sound/RoviroModelChoice.h"
#include "tests/Burlix/app/ControlModelFixture.h"
#include "tests/Burlix/app/TestController.h"

namespace burlix::ShadowCommandsTests_tests {

using Keys = std::vector<std::string>;

class ShadowCommandsTest : public test::ControlModelTest {
protected:
    // A catalogue of one dated model that can be downloaded and one that cannot.
    void serveCatalog() {
        serve("/index.json", {.body = "[" + test::cardJSON("pops", R"(,"trained":"2030-01-01T00:00:00Z")") + "," +
                                      test::cardJSON("gone") + "]"});
        serveModel("pops", test::servedModel("p", "pops"));
        refresh();
    }
};

TEST_F(ShadowCommandsTest, TheReportShowsOnlyAdmittedNamesAndTodaysCounts) {
    const std::string privateName = "serial-4815162342";
    controller.silentKeys = {"builtin:guttural", "builtin:trained", "junk", "builtin:Expanded",
                             "library:" + privateName, "other:x", "library:bad/name"};
    controller.shadowOnly = {"zap", "whistle"};
    controller.shadowComponents = {"click"};
    const auto now = MainActor::executor()->clock().now();
    controller.scoreboard.record("whistle", ShadowPairing::Outcome::shadowSound, now, false);
    controller.scoreboard.record("whistle", ShadowPairing::Outcome::shadowSound, now - std::chrono::hours(72), false);
    controller.scoreboard.record("click", ShadowPairing::Outcome::shadowSound, now, true);
    controller.scoreboard.disagreements.push_back({"pop", ShadowPairing::Outcome::liveOnly, "/clips/a.flac", {}});
    controller.running = {"builtin:guttural"};

    const json::Value reply = ask(R"({"cmd":"shadow"})");
    EXPECT_EQ(reply, json::Value::parse(R"({"ok":true,"live":"builtin:standard","shadow":null,
        "silent":["builtin:guttural","library:)" + CaptureNameAdmission::modelOutput(privateName) + R"("],
        "running":["builtin:guttural"],"dayFiles":)" + json::Value(ShadowDayLog::defaultRoot().string()).dump() + R"(,
        "shadowOnlySounds":["whistle","zap"],"shadowSoundCounts":{"whistle":1,"zap":0},
        "shadowComponents":["click"],"shadowComponentCounts":{"click":1}})"));
    EXPECT_EQ(controller.silentKeys.size(), 7u) << "the query changes nothing";

    controller.shadowKey = "builtin:expanded";
    const json::Value withShadow = ask(R"({"cmd":"shadow","choices":true})");
    EXPECT_EQ(withShadow["shadow"], "builtin:expanded");
    EXPECT_EQ(withShadow["disagreements"], 1);
    // Newest first by training date; the live choice and the trained slot are never offered.
    EXPECT_EQ(withShadow["choices"], json::Value::parse(R"(["builtin:expanded","builtin:experimental","builtin:guttural"])"));
}

TEST_F(ShadowCommandsTest, EachFormChangesThePrimaryAndSilentShadowsAsAsked) {
    const std::string expandedTitle = ModelChoice::title(RoviroModelChoice::expanded);
    const struct {
        const char* request;
        std::optional<std::string> primary;
        Keys silent;
    } cases[] = {
        {R"({"name":"off"})", std::nullopt, {"builtin:guttural"}},
        {R"({"name":null})", std::nullopt, {"builtin:guttural"}},
        {R"({"swap":false,"name":"none"})", std::nullopt, {"builtin:guttural"}},
        {R"({"name":"builtin:guttural"})", "builtin:guttural", {}},
        {R"({"add":"builtin:experimental"})", "builtin:expanded", {"builtin:guttural", "builtin:experimental"}},
        {R"({"add":"builtin:expanded"})", "builtin:expanded", {"builtin:guttural"}},
        {R"({"add":"builtin:guttural"})", "builtin:expanded", {"builtin:guttural"}},
        {R"({"remove":"builtin:guttural"})", "builtin:expanded", {}},
        {R"({"remove":"guttural"})", "builtin:expanded", {"builtin:guttural"}},
        {R"({"primary":"builtin:guttural"})", "builtin:guttural", {"builtin:expanded"}},
        {R"({"primary":"builtin:experimental"})", "builtin:experimental", {"builtin:guttural", "builtin:expanded"}},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.request);
        controller.shadowKey = "builtin:expanded";
        controller.silentKeys = {"builtin:guttural"};
        json::Value request = json::Value::parse(entry.request);
        request["cmd"] = "shadow";
        const json::Value reply = ask(request.dump());
        if (std::string_view(entry.request) == R"({"remove":"guttural"})") {
            EXPECT_EQ(reply, BurlixControlServer::failure(CaptureNameAdmission::modelOutput("guttural") + " isn't a shadow"));
        } else {
            EXPECT_EQ(reply.value("ok", false), true) << reply.dump();
        }
        EXPECT_EQ(controller.shadowKey, entry.primary);
        EXPECT_EQ(controller.silentKeys, entry.silent);
    }

    // A built-in choice's title names it as well as its key.
    controller.shadowKey.reset();
    EXPECT_EQ(ask(R"({"cmd":"shadow","name":)" + json::Value(expandedTitle).dump() + "}").value("shadow", ""),
              "builtin:expanded");
    EXPECT_TRUE(controller.modelChanges.empty());
}

// Names in replies are shown as admitted, never as given.
std::string shown(const std::string& name) { return CaptureNameAdmission::modelOutput(name); }
std::string notAChoice(const std::string& name) {
    return shown(name) + " isn't a shadow choice (the live model can't shadow itself); choices: ";
}

TEST_F(ShadowCommandsTest, RefusalsChangeNothingAndSayWhy) {
    const std::string choices = "builtin:expanded, builtin:experimental, builtin:guttural";
    const struct {
        const char* request;
        std::string error;
    } cases[] = {
        {R"({"name":5})", "expected a model name or builtin:CHOICE"},
        {R"({"add":["builtin:guttural"]})", "expected a model name or builtin:CHOICE"},
        {R"({"primary":true})", "expected a model name or builtin:CHOICE"},
        {R"({"name":"OFF"})", notAChoice("OFF") + choices},
        {R"({"name":"builtin:standard"})", notAChoice("builtin:standard") + choices},
        {R"({"add":"builtin:trained"})", notAChoice("builtin:trained") + choices},
        {R"({"remove":"builtin:experimental"})", shown("builtin:experimental") + " isn't a shadow"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.request);
        controller.shadowKey = "builtin:expanded";
        controller.silentKeys = {"builtin:guttural"};
        json::Value request = json::Value::parse(entry.request);
        request["cmd"] = "shadow";
        EXPECT_EQ(ask(request.dump()), BurlixControlServer::failure(entry.error));
        EXPECT_EQ(controller.shadowKey, "builtin:expanded");
        EXPECT_EQ(controller.silentKeys, Keys{"builtin:guttural"});
    }
    controller.shadowKey.reset();
    EXPECT_EQ(ask(R"({"cmd":"shadow","swap":true})"), BurlixControlServer::failure("no shadow to swap"));
    // The trained slot without a library model cannot be named as a shadow.
    controller.shadowKey = "builtin:expanded";
    controller.model = RoviroModelChoice::trained;
    EXPECT_EQ(ask(R"({"cmd":"shadow","swap":true})"), BurlixControlServer::failure("no shadow to swap"));
    EXPECT_TRUE(controller.modelChanges.empty());
}

TEST_F(ShadowCommandsTest, RemovingThePrimaryPromotesTheFirstSilentShadowThatIsNotLive) {
    controller.model = RoviroModelChoice::expanded;
    controller.shadowKey = "builtin:guttural";
    controller.silentKeys = {"builtin:expanded", "builtin:guttural", "builtin:standard"};
    EXPECT_EQ(ask(R"({"cmd":"shadow","remove":"builtin:guttural"})").value("shadow", ""), "builtin:standard");
    EXPECT_EQ(controller.silentKeys, Keys{"builtin:expanded"});
    EXPECT_EQ(ask(R"({"cmd":"shadow","remove":"builtin:standard"})")["shadow"], nullptr);
    EXPECT_EQ(controller.silentKeys, Keys{"builtin:expanded"});

    // With no primary, adding a silent shadow makes it the primary; it stays silent too.
    controller.silentKeys = {"builtin:guttural"};
    ask(R"({"cmd":"shadow","add":"builtin:guttural"})");
    EXPECT_EQ(controller.shadowKey, "builtin:guttural");
    EXPECT_EQ(controller.silentKeys, Keys{"builtin:guttural"});
}

TEST_F(ShadowCommandsTest, SwappingMakesTheShadowLiveAndTheLiveModelTheShadow) {
    serveCatalog();
    controller.shadowKey = "builtin:expanded";
    json::Value reply = ask(R"({"cmd":"shadow","swap":true})");
    EXPECT_EQ(reply.value("live", ""), "builtin:expanded");
    EXPECT_EQ(reply.value("shadow", ""), "builtin:standard");
    EXPECT_EQ(controller.modelChanges, (std::vector<std::pair<RoviroModelChoice, bool>>{{RoviroModelChoice::expanded, false}}));

    // A library shadow is installed and the trained slot reloaded.
    controller.shadowKey = "library:pops";
    reply = ask(R"({"cmd":"shadow","swap":true})");
    EXPECT_EQ(reply.value("live", ""), "library:" + CaptureNameAdmission::modelOutput("pops")) << reply.dump();
    EXPECT_EQ(reply.value("shadow", ""), "builtin:expanded");
    EXPECT_EQ(controller.modelChanges.back(), std::make_pair(RoviroModelChoice::trained, true));
    EXPECT_EQ(chosenByHand, 0) << "an injected controller is not the session's";

    // A library shadow that cannot be installed stays the shadow; the live model is untouched.
    controller.model = RoviroModelChoice::standard;
    controller.shadowKey = "library:gone";
    reply = ask(R"({"cmd":"shadow","swap":true})");
    EXPECT_EQ(reply.value("shadow", ""), "library:" + CaptureNameAdmission::modelOutput("gone"));
    EXPECT_EQ(controller.model, RoviroModelChoice::standard);
}

TEST_F(ShadowCommandsTest, ALibraryModelIsFetchedBeforeItBecomesTheShadow) {
    serveCatalog();
    const json::Value reply = ask(R"({"cmd":"shadow","name":"pops","choices":true})");
    EXPECT_EQ(reply.value("shadow", ""), "library:" + CaptureNameAdmission::modelOutput("pops")) << reply.dump();
    EXPECT_TRUE(library().isDownloaded("pops"));
    EXPECT_EQ(reply["choices"].front(), "library:" + CaptureNameAdmission::modelOutput("pops"))
        << "the newest choice comes first";

    const json::Value failed = ask(R"({"cmd":"shadow","name":"library:gone"})");
    ASSERT_EQ(failed.value("ok", true), false);
    EXPECT_EQ(failed.value("error", ""), library().error->value_or("?"));
    EXPECT_EQ(controller.shadowKey, "library:pops");
}

}  // namespace burlix::ShadowCommandsTests_tests
