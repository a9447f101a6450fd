// Super+E for missed calls on a private X display: registered by its switch, refused while
// another program holds it (logged, tried again later), off without a display.
#include "Burlix/app/MissedCallHotKey.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <latch>
#include <memory>
#include <string>
#include <vector>

#include "Burlix/app/BurlixAppDelegate.h"
#include "Burlix/app/MissedCall.h"
#include "Burlix/settings/ControlPrefs.h"
#include "Platform/Dispatch.h"
#include "Platform/HotKeys.h"
#include "Platform/Log.h"
#include "Platform/Process.h"
#include "Platform/UserDefaults.h"
#include "tests/support/ExecutorPump.h"
#include "tests/support/XvfbDisplay.h"

namespace burlix {
namespace missed_call_hot_key_tests {
namespace {

std::string failureLine(int status) { return "[Burlix] Couldn't register Super+E for missed calls: " + std::to_string(status); }

bool pressSuperE(const test::XvfbDisplay& display) {
    Process::Options options;
    options.executable = "/usr/bin/xdotool";
    options.arguments = {"key", "super+e"};
    options.environment = display.environment();
    options.timeLimitSeconds = 20;
    const auto ran = Process::run(options);
    return ran && ran->succeeded();
}

// The main executor, counting what is posted to it.
class CountingExecutor final : public Executor {
public:
    explicit CountingExecutor(std::shared_ptr<test::ExecutorPump> pump) : pump_(std::move(pump)) {}
    void post(DispatchWork work) override {
        ++posted;
        pump_->post(std::move(work));
    }
    DelayedWorkId postAfter(double delaySeconds, DispatchWork work) override {
        ++posted;
        return pump_->postAfter(delaySeconds, std::move(work));
    }
    bool cancel(DelayedWorkId id) override { return pump_->cancel(id); }
    bool isCurrent() const override { return pump_->isCurrent(); }
    const Clock& clock() const override { return pump_->clock(); }
    void wait(std::latch& done) override { pump_->wait(done); }

    std::atomic<int> posted = 0;

private:
    std::shared_ptr<test::ExecutorPump> pump_;
};

class MissedCallHotKeyTest : public testing::Test {
protected:
    void SetUp() override {
        if (!display.started()) GTEST_SKIP() << display.problem();
        MainActor::install(main);
    }
    void TearDown() override { MainActor::install(nullptr); }

    test::XvfbDisplay display;
    std::shared_ptr<test::ExecutorPump> pump = std::make_shared<test::ExecutorPump>();
    std::shared_ptr<CountingExecutor> main = std::make_shared<CountingExecutor>(pump);
};

TEST(MissedCallHotKeyWithoutDisplay, StaysOffAndSaysWhy) {
    Log::Capture capture;
    MissedCallHotKey hotKey([] { return HotKeys::openDisplay(":65000"); });
    hotKey.setEnabled(true);
    EXPECT_FALSE(hotKey.isRegistered());
    EXPECT_EQ(hotKey.registrationError(), -1);
    hotKey.setEnabled(false);
    EXPECT_EQ(hotKey.registrationError(), -1) << "releasing keeps the last failure";
    EXPECT_EQ(capture.lines(), std::vector<std::string>{failureLine(-1)});
}

TEST_F(MissedCallHotKeyTest, HeldElsewhereItIsRefusedAndLoggedThenTakenOnTheNextSwitch) {
    auto other = HotKeys::openDisplay(display.name());
    ASSERT_EQ(other->registerSuperKey("e", [] {}), 0);

    Log::Capture capture;
    MissedCallHotKey hotKey([this] { return HotKeys::openDisplay(display.name()); });
    int presses = 0;
    hotKey.setEnabled(true);
    EXPECT_FALSE(hotKey.isRegistered());
    EXPECT_EQ(hotKey.registrationError(), 10);
    EXPECT_EQ(capture.lines(), std::vector<std::string>{failureLine(10)});

    other->unregister();
    hotKey.setEnabled(true);
    EXPECT_TRUE(hotKey.isRegistered());
    EXPECT_EQ(hotKey.registrationError(), std::nullopt);
    hotKey.setEnabled(true);  // already registered: nothing more
    EXPECT_EQ(capture.lines().size(), 1u);

    // The handler installed after registering is the one a press runs.
    hotKey.setPressHandler([&presses] { ++presses; });
    ASSERT_TRUE(pressSuperE(display));
    pump->pumpUntil([&presses] { return presses == 1; });

    hotKey.setEnabled(false);
    EXPECT_FALSE(hotKey.isRegistered());
    EXPECT_EQ(other->registerSuperKey("e", [] {}), 0) << "switching off released Super+E";
}

// The program's wiring: launch (and an import's end) follow the stored switch; the settings
// toggle and the control socket's row reach the hot key through the preference owners.
TEST_F(MissedCallHotKeyTest, TheProgramSwitchesTheSharedHotKeyByTheStoredSetting) {
    ASSERT_EQ(::setenv("DISPLAY", display.name().c_str(), 1), 0);
    ASSERT_TRUE(UserDefaults::standard().set(MissedCall::hotKeyEnabledKey, UserDefaults::Value(false)));
    const auto services = BurlixAppDelegate::Services::standard();
    ASSERT_TRUE(services.syncMissedCallHotKey);
    services.syncMissedCallHotKey();
    MissedCallHotKey& hotKey = MissedCallHotKey::shared();
    EXPECT_FALSE(hotKey.isRegistered());

    ASSERT_TRUE(ControlPrefs::owners().setMissedCallHotKeyEnabled);
    ControlPrefs::owners().setMissedCallHotKeyEnabled(true);
    EXPECT_TRUE(hotKey.isRegistered());

    // Without a session's controller a press does nothing at all.
    Log::Capture capture;
    ASSERT_TRUE(pressSuperE(display));
    pump->pumpUntil([this] { return main->posted >= 1; });
    EXPECT_TRUE(capture.lines().empty());

    ControlPrefs::owners().setMissedCallHotKeyEnabled(false);
    EXPECT_FALSE(hotKey.isRegistered());
    ASSERT_TRUE(UserDefaults::standard().set(MissedCall::hotKeyEnabledKey, UserDefaults::Value(true)));
    services.syncMissedCallHotKey();
    EXPECT_TRUE(hotKey.isRegistered());
}

}  // namespace
}  // namespace missed_call_hot_key_tests
}  // namespace burlix
