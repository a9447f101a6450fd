// The launch gate on a fake clock: the journal's answers are scripted, the steps record the order
// in which they ran.
#include "Burlix/app/RuntimeLaunch.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Burlix/persistence/JournalRecovery.h"
#include "Platform/Dispatch.h"
#include "Platform/Log.h"

namespace burlix {
namespace runtime_launch_tests {
namespace {

// A launch whose essential recovery answers from a script: each attempt takes the next entry,
// answering after its delay (none: never answers, as a journal that never finishes loading).
class LaunchFixture : public ::testing::Test {
protected:
    struct Answer {
        std::optional<double> afterSeconds;
        bool usable = true;
    };

    void SetUp() override {
        MainActor::install(executor);
        JournalRecovery::unavailable = 0;
    }
    void TearDown() override { MainActor::install(nullptr); }

    void launch(std::deque<Answer> script) {
        script_ = std::move(script);
        startedAt = executor->fakeClock().uptime();
        RuntimeLaunch::Steps steps;
        steps.listening = [this] { ran.push_back("listening"); };
        steps.protection = [this] { ran.push_back("protection"); };
        steps.maintenance = [this] { ran.push_back("maintenance"); };
        steps.essentialRecovery = [this](std::function<void(bool)> done) {
            attempts.push_back(executor->fakeClock().uptime() - startedAt);
            if (script_.empty()) return;
            const Answer answer = script_.front();
            script_.pop_front();
            if (!answer.afterSeconds) return;
            MainActor::asyncAfter(*answer.afterSeconds, [done, answer] { done(answer.usable); });
        };
        steps.shouldContinue = [this] { return !quit; };
        steps.recovery = [this](std::function<void()> done) {
            ran.push_back("recovery");
            done();
        };
        RuntimeLaunch::start([this] { ran.push_back("control"); }, std::move(steps), 1.0, 5.0);
    }

    std::size_t watchdogLines() const {
        std::size_t count = 0;
        for (const auto& entry : capture.entries()) {
            if (entry.text == "[Burlix] launch recovery unavailable count=1") ++count;
        }
        return count;
    }

    std::shared_ptr<ManualExecutor> executor = std::make_shared<ManualExecutor>();
    Log::Capture capture;
    std::vector<std::string> ran;
    std::vector<double> attempts;
    bool quit = false;
    double startedAt = 0;

private:
    std::deque<Answer> script_;
};

TEST_F(LaunchFixture, JournalReadyAtOnceStartsEverythingAndTheWatchdogStaysQuiet) {
    JournalRecovery::unavailable = 1;
    launch({{0.0, true}});
    EXPECT_EQ(ran, (std::vector<std::string>{"control"}));  // the control step alone runs before start returns
    executor->advance(3);
    EXPECT_EQ(ran, (std::vector<std::string>{"control", "protection", "listening", "maintenance", "recovery"}));
    EXPECT_EQ(JournalRecovery::unavailable, 0);
    EXPECT_EQ(watchdogLines(), 0u);
}

TEST_F(LaunchFixture, JournalNeverReadyStartsListeningAfterOneSecondAndNothingElse) {
    launch({{std::nullopt, true}});
    executor->advance(0.999);
    EXPECT_EQ(ran, (std::vector<std::string>{"control"}));
    executor->advance(0.001);
    EXPECT_EQ(ran, (std::vector<std::string>{"control", "protection", "listening"}));
    EXPECT_EQ(JournalRecovery::unavailable, 1);
    executor->advance(60);
    EXPECT_EQ(ran.size(), 3u);
    EXPECT_EQ(watchdogLines(), 1u);
}

TEST_F(LaunchFixture, LateLoadRunsMaintenanceWithoutStartingListeningTwice) {
    launch({{2.5, true}});
    executor->advance(1);
    EXPECT_EQ(JournalRecovery::unavailable, 1);
    executor->advance(2);
    EXPECT_EQ(ran, (std::vector<std::string>{"control", "protection", "listening", "maintenance", "recovery"}));
    EXPECT_EQ(JournalRecovery::unavailable, 0);
    EXPECT_EQ(watchdogLines(), 1u);
}

TEST_F(LaunchFixture, UnusableJournalIsAskedAgainFiveSecondsAfterItsAnswer) {
    launch({{0.5, false}, {0.25, false}, {0.0, true}});
    executor->advance(20);
    EXPECT_EQ(attempts, (std::vector<double>{0.0, 5.5, 10.75}));
    EXPECT_EQ(ran, (std::vector<std::string>{"control", "protection", "listening", "maintenance", "recovery"}));
    EXPECT_EQ(JournalRecovery::unavailable, 0);
}

TEST_F(LaunchFixture, QuitWhileLoadingEndsTheLaunch) {
    struct Case {
        const char* name;
        double quitAt;
        std::vector<std::string> expected;
        int unavailable;
    };
    const std::vector<Case> cases{
        // Before the watchdog: nothing starts at all.
        {"before the watchdog", 0.5, {"control"}, 0},
        // After it: listening was started; the late answer neither retries nor runs maintenance.
        {"after the watchdog", 1.5, {"control", "protection", "listening"}, 1},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        executor = std::make_shared<ManualExecutor>();
        MainActor::install(executor);
        JournalRecovery::unavailable = 0;
        ran.clear();
        attempts.clear();
        quit = false;
        launch({{2.0, false}, {0.0, true}});
        executor->advance(testCase.quitAt);
        quit = true;
        executor->advance(30);
        EXPECT_EQ(ran, testCase.expected);
        EXPECT_EQ(attempts.size(), 1u);
        EXPECT_EQ(JournalRecovery::unavailable, testCase.unavailable);
    }
}

}  // namespace
}  // namespace runtime_launch_tests
}  // namespace burlix
