// The Uploads page's trigger-log row without Qt: the computer's name, what the row shows for the
// stored preferences, and which action each control starts, with recorded actions and a manual
// main actor.
#include "Burlix/settings/TriggerLogRowModel.h"

#include <unistd.h>

#include <climits>

#include <gtest/gtest.h>

#include "BurlixCore/telemetry/TriggerLog.h"
#include "BurlixCore/telemetry/TriggerLogCredential.h"
#include "Platform/Dispatch.h"
#include "Platform/UserDefaults.h"
#include "support/TestSupport.h"

namespace burlix {
namespace trigger_log_row_model_tests {
namespace {

std::string hostName() {
    char host[HOST_NAME_MAX + 1] = {};
    EXPECT_EQ(::gethostname(host, sizeof host - 1), 0);
    return host;
}

TEST(TriggerLogRowModel, TheComputerNameIsThePrettyHostNameElseTheHostName) {
    const test::TempDir folder("machine-info");
    struct Case {
        const char* name;
        std::optional<std::string> file;  // none: no file at all
        std::string expected;
    };
    const Case cases[] = {
        {"double quotes", "PRETTY_HOSTNAME=\"Ada's Laptop\"\nCHASSIS=laptop\n", "Ada's Laptop"},
        {"single quotes keep backslashes", "ICON_NAME=computer\nPRETTY_HOSTNAME='Lab \\ 2'\n", "Lab \\ 2"},
        {"escapes undone", "PRETTY_HOSTNAME=\"Say \\\"hi\\\"\"\n", "Say \"hi\""},
        {"bare", "PRETTY_HOSTNAME=Studio\n", "Studio"},
        {"empty", "PRETTY_HOSTNAME=\"\"\n", hostName()},
        {"other keys only", "CHASSIS=desktop\n", hostName()},
        {"a key that only starts alike", "PRETTY_HOSTNAMES=\"No\"\n", hostName()},
        {"no file", std::nullopt, hostName()},
    };
    for (const auto& c : cases) {
        const auto path = folder / "machine-info";
        std::filesystem::remove(path);
        if (c.file) test::writeFile(path, *c.file);
        EXPECT_EQ(TriggerLogRowModel::computerName(path), c.expected) << c.name;
    }
}

// Actions that note each call; the asynchronous ones keep their completions for the test to run.
struct Recorded {
    std::vector<std::string> calls;
    std::vector<std::function<void(std::string)>> uploads;
    std::vector<std::function<void(std::string)>> resends;
    std::vector<std::function<void()>> background;
    std::string answer = "Registered as My-Mac-2";

    TriggerLogRowModel::Actions actions(UserDefaults& defaults) {
        TriggerLogRowModel::Actions made;
        made.upload = [this](std::function<void(std::string)> done) {
            calls.push_back("upload");
            uploads.push_back(std::move(done));
        };
        made.restart = [this] { calls.push_back("restart"); };
        made.resendVerdicts = [this](std::function<void(std::string)> done) {
            calls.push_back("resend");
            resends.push_back(std::move(done));
        };
        made.registerDevice = [this](std::string_view name) {
            calls.push_back("register " + std::string(name));
            return answer;
        };
        made.rename = [this](std::string_view name) {
            calls.push_back("rename " + std::string(name));
            return "Renamed to " + std::string(name);
        };
        made.refreshName = [this, &defaults] {
            calls.push_back("refreshName");
            (void)defaults.set(TriggerLogCredential::nameKey, "Service-Name");
        };
        made.node = [] { return std::string("3f2a9c1e-5b7d-4c2a-8e1f-0a1b2c3d4e5f"); };
        return made;
    }
    std::function<void(std::function<void()>)> runner() {
        return [this](std::function<void()> work) { background.push_back(std::move(work)); };
    }
};

struct Fixture {
    Fixture() { MainActor::install(main); }
    ~Fixture() { MainActor::install(nullptr); }
    std::unique_ptr<TriggerLogRowModel> make() {
        return std::make_unique<TriggerLogRowModel>(defaults, recorded.actions(defaults), recorded.runner(),
                                                     [this] { ++changes; });
    }
    std::shared_ptr<ManualExecutor> main = std::make_shared<ManualExecutor>();
    UserDefaults defaults;
    Recorded recorded;
    int changes = 0;
};

TEST(TriggerLogRowModel, ShowsTheStoredPreferencesAndTheNode) {
    Fixture fixture;
    auto model = fixture.make();
    EXPECT_FALSE(model->enabled());
    EXPECT_EQ(model->intervalIndex(), 2u) << "nothing stored: 30 min";
    struct Case {
        double minutes;
        std::optional<std::size_t> index;
    };
    for (const Case& c : {Case{60, 3}, Case{1440, 7}, Case{45, std::nullopt}, Case{5, 0}}) {
        ASSERT_TRUE(fixture.defaults.set(TriggerLog::minutesKey, c.minutes));
        EXPECT_EQ(model->intervalIndex(), c.index) << c.minutes;
        EXPECT_EQ(fixture.defaults.number(TriggerLog::minutesKey), c.minutes) << "reading stores nothing";
    }
    EXPECT_EQ(TriggerLogRowModel::intervalTitle(3), "1 h");

    EXPECT_EQ(model->nodeLabel(), "Node 3f2a9c1e");
    EXPECT_EQ(model->nodeHelp().size(), 36u);
    EXPECT_EQ(model->registerTitle(), "Register");
    EXPECT_EQ(model->registeredLine(), std::nullopt);
    EXPECT_EQ(model->status(), "");
    ASSERT_TRUE(fixture.defaults.set(TriggerLogCredential::nameKey, "My-Mac-2"));
    EXPECT_EQ(model->registerTitle(), "Rename");
    EXPECT_EQ(model->registerHelp(), "Renames this device on the server.");
    EXPECT_EQ(model->registeredLine(), "Registered as My-Mac-2");
}

TEST(TriggerLogRowModel, EachControlStartsItsAction) {
    Fixture fixture;
    auto model = fixture.make();
    auto& recorded = fixture.recorded;

    model->setEnabled(true);
    EXPECT_EQ(fixture.defaults.boolean(TriggerLog::enabledKey), true);
    model->chooseInterval(4);
    EXPECT_EQ(fixture.defaults.number(TriggerLog::minutesKey), 240.0);
    EXPECT_EQ(recorded.calls, (std::vector<std::string>{"upload", "restart"}));
    // The switch's upload is not waited for: its end shows nothing.
    recorded.uploads.at(0)("Sent 3");
    fixture.main->runUntilIdle();
    EXPECT_EQ(model->status(), "");

    model->sendNow();
    recorded.uploads.at(1)("Upload failed");
    EXPECT_EQ(model->status(), "") << "set on the main actor, not on the log's queue";
    fixture.main->runUntilIdle();
    EXPECT_EQ(model->status(), "Upload failed");

    model->resendVerdicts();
    EXPECT_EQ(model->status(), "Resending verdicts\u2026");
    recorded.resends.at(0)("Uploads are off");
    fixture.main->runUntilIdle();
    EXPECT_EQ(model->status(), "Uploads are off");

    // Register or Rename is decided when pressed, from the name registered then.
    model->setName("My Mac (2)");
    model->registerOrRename();
    ASSERT_TRUE(fixture.defaults.set(TriggerLogCredential::nameKey, "My-Mac-2"));
    recorded.background.at(0)();
    fixture.main->runUntilIdle();
    EXPECT_EQ(model->status(), "Registered as My-Mac-2");
    model->setName("Mac 3");
    model->registerOrRename();
    recorded.background.at(1)();
    fixture.main->runUntilIdle();
    EXPECT_EQ(model->status(), "Renamed to Mac 3");
    EXPECT_EQ(std::vector(recorded.calls.begin() + 4, recorded.calls.end()),
              (std::vector<std::string>{"register My Mac (2)", "restart", "rename Mac 3", "restart"}));
    EXPECT_EQ(fixture.changes, 4);
}

TEST(TriggerLogRowModel, TheShownRowTakesTheServicesNameAndResultsAfterItAreDropped) {
    Fixture fixture;
    auto model = fixture.make();
    EXPECT_EQ(model->name(), TriggerLogRowModel::computerName());
    model->appeared();
    fixture.recorded.background.at(0)();
    fixture.main->runUntilIdle();
    EXPECT_EQ(model->name(), "Service-Name");

    model->sendNow();
    model->appeared();
    model.reset();
    fixture.recorded.uploads.at(0)("Sent 1");
    fixture.recorded.background.at(1)();
    EXPECT_EQ(fixture.main->runUntilIdle(), 2u);
    EXPECT_EQ(fixture.changes, 1) << "only the first name reached a row";
}

TEST(TriggerLogRowModel, LeavingTheScreenStartsTheRowAgainAndDropsWhatWasUnderway) {
    Fixture fixture;
    auto model = fixture.make();
    model->sendNow();
    fixture.recorded.uploads.at(0)("Sent 2");
    fixture.main->runUntilIdle();
    model->setName("Typed but not sent");
    model->sendNow();
    model->appeared();

    model->disappeared();
    EXPECT_EQ(model->status(), "");
    EXPECT_EQ(model->name(), TriggerLogRowModel::computerName());
    // Answers to what the row asked before it left arrive now and are lost.
    fixture.recorded.uploads.at(1)("Upload failed");
    fixture.recorded.background.at(0)();
    fixture.main->runUntilIdle();
    EXPECT_EQ(model->status(), "");
    EXPECT_EQ(model->name(), TriggerLogRowModel::computerName());
    EXPECT_EQ(fixture.changes, 1);

    // Shown again, the row works as before.
    model->appeared();
    fixture.recorded.background.at(1)();
    model->sendNow();
    fixture.recorded.uploads.at(2)("Token required");
    fixture.main->runUntilIdle();
    EXPECT_EQ(model->name(), "Service-Name");
    EXPECT_EQ(model->status(), "Token required");
}

}  // namespace
}  // namespace trigger_log_row_model_tests
}  // namespace burlix
