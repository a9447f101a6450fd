#include "Platform/HotKeys.h"

#include <gtest/gtest.h>
// After GoogleTest: Xlib #defines None and Bool, which GoogleTest names.
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Dispatch.h"
#include "Platform/InputEvents.h"
#include "Platform/Process.h"
#include "tests/support/ExecutorPump.h"
#include "tests/support/XvfbDisplay.h"

namespace burlix {
namespace hot_keys_tests {
namespace {

// Types `keys` (xdotool's names, "super+e") on the display as the user would.
bool type(const test::XvfbDisplay& display, const std::string& keys) {
    Process::Options options;
    options.executable = "/usr/bin/xdotool";
    options.arguments = {"key", keys};
    options.environment = display.environment();
    options.timeLimitSeconds = 20;
    const auto ran = Process::run(options);
    return ran && ran->succeeded();
}

// The keys the window was given (presses only) up to and including `until`.
std::vector<KeySym> pressesUntil(test::XTestWindow& window, KeySym until) {
    std::vector<KeySym> presses;
    while (auto event = window.nextKeyEvent()) {
        if (!event->pressed) continue;
        presses.push_back(event->key);
        if (event->key == until) break;
    }
    return presses;
}

bool contains(const std::vector<KeySym>& keys, KeySym key) { return std::find(keys.begin(), keys.end(), key) != keys.end(); }

// Another client of the display, grabbing keys on its own connection.
class OtherClient {
public:
    explicit OtherClient(const std::string& displayName) : display_(XOpenDisplay(displayName.c_str())) {}
    ~OtherClient() {
        if (display_ != nullptr) XCloseDisplay(display_);
    }
    OtherClient(const OtherClient&) = delete;
    OtherClient& operator=(const OtherClient&) = delete;

    Display* display() const { return display_; }
    // Grabs E with `modifiers` on the root window: 0, or the X error that refused it.
    int grabE(unsigned int modifiers) {
        XErrorTrap trap(display_);
        XGrabKey(display_, XKeysymToKeycode(display_, XK_e), modifiers, DefaultRootWindow(display_), False,
                 GrabModeAsync, GrabModeAsync);
        return trap.sync();
    }

private:
    Display* display_;
};

class HotKeysTest : public testing::Test {
protected:
    void SetUp() override {
        if (!display.started()) GTEST_SKIP() << display.problem();
        MainActor::install(pump);
    }
    void TearDown() override { MainActor::install(nullptr); }

    // Registers Super+E on `keys`, counting its presses in `presses`.
    int registerE(HotKeys& keys) {
        return keys.registerSuperKey("e", [this] { ++presses; });
    }
    // Runs the main actor's work until `count` presses have arrived.
    void pumpUntilPresses(int count) {
        pump->pumpUntil([this, count] { return presses >= count; });
    }

    test::XvfbDisplay display;
    std::shared_ptr<test::ExecutorPump> pump = std::make_shared<test::ExecutorPump>();
    int presses = 0;  // main actor
};

TEST(HotKeysWithoutDisplay, RegisteringAnswersNoDisplay) {
    auto keys = HotKeys::openDisplay(":65000");
    EXPECT_EQ(keys->registerSuperKey("e", [] {}), HotKeys::noDisplay);
    EXPECT_FALSE(keys->isRegistered());
    keys->unregister();  // nothing to release
}

TEST_F(HotKeysTest, SuperEReachesTheHandlerInsteadOfTheFocusedWindowUntilUnregistered) {
    test::XTestWindow window(display.name());
    ASSERT_TRUE(window.opened());
    window.focus();
    auto keys = HotKeys::openDisplay(display.name());
    ASSERT_EQ(registerE(*keys), 0);
    EXPECT_TRUE(keys->isRegistered());

    ASSERT_TRUE(type(display, "super+e"));
    pumpUntilPresses(1);
    ASSERT_TRUE(type(display, "x"));
    const auto whileRegistered = pressesUntil(window, XK_x);
    EXPECT_TRUE(contains(whileRegistered, XK_x));
    EXPECT_FALSE(contains(whileRegistered, XK_e)) << "the grabbed key reached the focused window";

    // A second registration grabs nothing more: one press still makes one call.
    ASSERT_EQ(registerE(*keys), 0);
    ASSERT_TRUE(type(display, "super+e"));
    pumpUntilPresses(2);
    keys->unregister();  // no press is being posted once it returns
    pump->manual().runUntilIdle();
    EXPECT_EQ(presses, 2);
    EXPECT_FALSE(keys->isRegistered());

    // One unregistration released every grab: the key reaches the window with Super, and again
    // with Caps Lock on.
    ASSERT_TRUE(type(display, "super+e"));
    EXPECT_TRUE(contains(pressesUntil(window, XK_e), XK_e));
    OtherClient other(display.name());
    for (unsigned int locks : {0u, static_cast<unsigned int>(LockMask)})
        EXPECT_EQ(other.grabE(Mod4Mask | locks), 0) << "a grab was left behind, locks " << locks;
    EXPECT_EQ(presses, 2);
}

TEST_F(HotKeysTest, AKeyHeldElsewhereRefusesTheRegistrationAndLeavesNothingGrabbed) {
    OtherClient other(display.name());
    ASSERT_NE(other.display(), nullptr);
    // The other client holds Super+E alone; the lock combinations are still free.
    ASSERT_EQ(other.grabE(Mod4Mask), 0);

    auto keys = HotKeys::openDisplay(display.name());
    EXPECT_EQ(registerE(*keys), 10) << "BadAccess";
    EXPECT_FALSE(keys->isRegistered());
    // The combinations that were granted before the refusal came back are released again.
    EXPECT_EQ(other.grabE(Mod4Mask | LockMask), 0);

    // Once the other client lets go, registering again succeeds.
    XUngrabKey(other.display(), AnyKey, AnyModifier, DefaultRootWindow(other.display()));
    XSync(other.display(), False);
    EXPECT_EQ(registerE(*keys), 0);
    EXPECT_TRUE(keys->isRegistered());
    ASSERT_TRUE(type(display, "super+e"));
    pumpUntilPresses(1);
}

TEST_F(HotKeysTest, AnotherLayerIsAnotherClientAndAKeyNotOnTheKeyboardIsRefused) {
    auto first = HotKeys::openDisplay(display.name());
    auto second = HotKeys::openDisplay(display.name());
    EXPECT_EQ(first->registerSuperKey("NoSuchKey", [] {}), HotKeys::noSuchKey);
    EXPECT_EQ(first->registerSuperKey("Thai_kokai", [] {}), HotKeys::noSuchKey) << "a key the keyboard lacks";
    EXPECT_FALSE(first->isRegistered());
    ASSERT_EQ(registerE(*first), 0);
    EXPECT_EQ(registerE(*second), 10);
    first->unregister();
    EXPECT_EQ(registerE(*second), 0);
}

TEST_F(HotKeysTest, ANewKeyboardMappingIsGrabbedAnew) {
    auto keys = HotKeys::openDisplay(display.name());
    ASSERT_EQ(registerE(*keys), 0);

    // Another client moves E to a key that had no symbols.
    OtherClient other(display.name());
    Display* connection = other.display();
    int first = 0, last = 0;
    XDisplayKeycodes(connection, &first, &last);
    int perCode = 0;
    KeySym* map = XGetKeyboardMapping(connection, static_cast<KeyCode>(first), last - first + 1, &perCode);
    ASSERT_NE(map, nullptr);
    std::optional<int> spare;
    for (int code = last; code >= first && !spare; --code) {
        bool empty = true;
        for (int column = 0; column < perCode; ++column) empty = empty && map[(code - first) * perCode + column] == NoSymbol;
        if (empty) spare = code;
    }
    XFree(map);
    ASSERT_TRUE(spare) << "the keyboard has no free key";
    const int before = XKeysymToKeycode(connection, XK_e);
    KeySym e[2] = {XK_e, XK_E};
    KeySym nothing[2] = {NoSymbol, NoSymbol};
    XChangeKeyboardMapping(connection, *spare, 2, e, 1);
    XChangeKeyboardMapping(connection, before, 2, nothing, 1);
    XSync(connection, False);

    // The hot key's thread lets the old key go and grabs the new one in one batch, once it has
    // read the mapping change: until then another client cannot take the old key.
    bool regrabbed = false;
    for (int attempt = 0; attempt < 100000 && !regrabbed; ++attempt) {
        XErrorTrap trap(connection);
        XGrabKey(connection, static_cast<KeyCode>(before), Mod4Mask, DefaultRootWindow(connection), False,
                 GrabModeAsync, GrabModeAsync);
        regrabbed = trap.sync() == 0;
    }
    ASSERT_TRUE(regrabbed) << "the old key was never released";
    EXPECT_TRUE(keys->isRegistered());
    ASSERT_TRUE(type(display, "super+e"));
    pumpUntilPresses(1);
}

TEST_F(HotKeysTest, LosingTheDisplayEndsTheHotKeyAndNotTheProgram) {
    auto keys = HotKeys::openDisplay(display.name());
    ASSERT_EQ(registerE(*keys), 0);
    display.stop();
    keys->unregister();
    EXPECT_FALSE(keys->isRegistered());
    EXPECT_EQ(registerE(*keys), HotKeys::noDisplay);
    keys.reset();
}

TEST_F(HotKeysTest, AnErrorTrapKeepsOnlyTheErrorsOfItsOwnRequests) {
    OtherClient holder(display.name());
    OtherClient asker(display.name());
    ASSERT_EQ(holder.grabE(Mod4Mask), 0);
    Display* connection = asker.display();
    const auto refusedGrab = [connection] {
        XGrabKey(connection, XKeysymToKeycode(connection, XK_e), Mod4Mask, DefaultRootWindow(connection), False,
                 GrabModeAsync, GrabModeAsync);
    };
    // A refusal of a request made before the trap was set is not the trap's.
    refusedGrab();
    {
        XErrorTrap trap(connection);
        EXPECT_EQ(trap.sync(), 0);
    }
    // Of nested traps the innermost catches; a trap on another display sees nothing.
    XErrorTrap elsewhere(holder.display());
    XErrorTrap outer(connection);
    {
        XErrorTrap inner(connection);
        refusedGrab();
        EXPECT_EQ(inner.sync(), 10);
    }
    EXPECT_EQ(outer.sync(), 0);
    EXPECT_EQ(elsewhere.sync(), 0);
}

}  // namespace
}  // namespace hot_keys_tests
}  // namespace burlix
