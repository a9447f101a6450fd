#include "Platform/InputEvents.h"
#include "Platform/LostXConnection.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/InputActivity.h"
#include "Platform/Log.h"
#include "Platform/Process.h"
#include "tests/support/EndingXServer.h"
#include "tests/support/XvfbDisplay.h"

// Xlib last: its macros collide with other names.
#include <X11/Xlib.h>

namespace burlix {
namespace input_events_tests {
namespace {

// Builds an XSETTINGS property in either byte order.
class SettingsBytes {
public:
    explicit SettingsBytes(bool bigEndian) : bigEndian_(bigEndian) {}

    SettingsBytes& integer(const std::string& name, std::int32_t value) {
        header(0, name);
        card(static_cast<std::uint32_t>(value), 4);
        ++count_;
        return *this;
    }
    SettingsBytes& string(const std::string& name, const std::string& value) {
        header(1, name);
        card(static_cast<std::uint32_t>(value.size()), 4);
        text(value);
        ++count_;
        return *this;
    }
    SettingsBytes& colour(const std::string& name) {
        header(2, name);
        for (int channel = 0; channel < 4; ++channel) card(0xffff, 2);
        ++count_;
        return *this;
    }
    std::vector<std::uint8_t> bytes(std::optional<std::uint32_t> countOverride = std::nullopt) const {
        SettingsBytes head(bigEndian_);
        head.body_.push_back(bigEndian_ ? 1 : 0);
        head.body_.insert(head.body_.end(), {0, 0, 0});
        head.card(7, 4);  // serial
        head.card(countOverride.value_or(count_), 4);
        auto result = head.body_;
        result.insert(result.end(), body_.begin(), body_.end());
        return result;
    }

private:
    void header(std::uint8_t type, const std::string& name) {
        body_.push_back(type);
        body_.push_back(0);
        card(static_cast<std::uint32_t>(name.size()), 2);
        text(name);
        card(1, 4);  // last change serial
    }
    void card(std::uint32_t value, int width) {
        for (int index = 0; index < width; ++index) {
            const int shift = 8 * (bigEndian_ ? width - 1 - index : index);
            body_.push_back(static_cast<std::uint8_t>(value >> shift));
        }
    }
    void text(const std::string& value) {
        body_.insert(body_.end(), value.begin(), value.end());
        while (body_.size() % 4 != 0) body_.push_back(0);
    }

    bool bigEndian_;
    std::uint32_t count_ = 0;
    std::vector<std::uint8_t> body_;
};

constexpr std::string_view doubleClickTime = "Net/DoubleClickTime";

TEST(InputEvents, ReadsTheDoubleClickTimeFromXSettings) {
    for (bool bigEndian : {false, true}) {
        SCOPED_TRACE(bigEndian ? "most significant byte first" : "least significant byte first");
        SettingsBytes settings(bigEndian);
        settings.string("Net/ThemeName", "Adwaita").colour("Gtk/Colour").integer("Net/DoubleClick", 1).integer(
            std::string(doubleClickTime), 250);
        EXPECT_EQ(xsettingsInteger(settings.bytes(), doubleClickTime), 250);
        EXPECT_EQ(xsettingsInteger(settings.bytes(), "Net/ThemeName"), std::nullopt) << "a string is no integer";
        EXPECT_EQ(xsettingsInteger(settings.bytes(), "Net/Missing"), std::nullopt);
    }
}

TEST(InputEvents, MalformedXSettingsHoldNoValue) {
    SettingsBytes settings(false);
    settings.string("Net/ThemeName", "Adwaita").integer(std::string(doubleClickTime), 250);
    const auto good = settings.bytes();
    ASSERT_EQ(xsettingsInteger(good, doubleClickTime), 250);

    std::vector<std::vector<std::uint8_t>> broken;
    for (std::size_t cut : {0ul, 3ul, 11ul, 12ul, 20ul, good.size() - 1}) broken.emplace_back(good.begin(), good.begin() + cut);
    auto badOrder = good;
    badOrder[0] = 7;
    broken.push_back(badOrder);
    auto hugeString = good;
    hugeString[12 + 4 + 16 + 4] = 0xff;  // the theme's length, least significant byte
    hugeString[12 + 4 + 16 + 4 + 3] = 0x7f;
    broken.push_back(hugeString);
    auto unknownType = good;
    unknownType[12] = 9;
    broken.push_back(unknownType);
    for (std::size_t index = 0; index < broken.size(); ++index)
        EXPECT_EQ(xsettingsInteger(broken[index], doubleClickTime), std::nullopt) << "case " << index;
    // More settings announced than present: the reader stops at the end of the bytes.
    EXPECT_EQ(xsettingsInteger(settings.bytes(0xffffffffu), "Net/Missing"), std::nullopt);
}

TEST(InputEvents, WithoutADisplayTheLayerIsUnavailable) {
    auto input = InputEvents::openDisplay(":65000");
    EXPECT_FALSE(input->isTrusted());
    EXPECT_FALSE(input->pointerLocation());
    EXPECT_FALSE(input->postButton(1, true, 1));
    EXPECT_FALSE(input->postScroll(100));
    EXPECT_EQ(input->doubleClickInterval(), 0.4);
    EXPECT_FALSE(input->reducesMotion()) << "no desktop: motion";
}

// Moves the private display's pointer the way another program would.
bool movePointer(const test::XvfbDisplay& display, int x, int y) {
    Process::Options move;
    move.executable = "/usr/bin/xdotool";
    move.arguments = {"mousemove", std::to_string(x), std::to_string(y)};
    move.environment = display.environment();
    move.timeLimitSeconds = 20;
    const auto moved = Process::run(move);
    return moved && moved->succeeded();
}

TEST(InputEvents, PointerButtonsAndSettingsOnAPrivateDisplay) {
    test::XvfbDisplay display;
    if (!display.started()) GTEST_SKIP() << display.problem();
    test::XTestWindow window(display.name());
    ASSERT_TRUE(window.opened());
    auto input = InputEvents::openDisplay(display.name());
    ASSERT_TRUE(input->isTrusted());

    ASSERT_TRUE(movePointer(display, 123, 45)) << "xdotool mousemove failed";
    EXPECT_EQ(input->pointerLocation(), (ScreenPoint{123, 45}));

    EXPECT_TRUE(input->postButton(1, true, 1));
    EXPECT_TRUE(input->postButton(1, false, 1));
    const auto press = window.nextButtonEvent();
    const auto release = window.nextButtonEvent();
    ASSERT_TRUE(press && release);
    EXPECT_TRUE(press->pressed);
    EXPECT_FALSE(release->pressed);
    EXPECT_EQ(press->button, 1u);
    EXPECT_EQ(press->x, 123);
    EXPECT_EQ(press->y, 45);

    EXPECT_EQ(input->doubleClickInterval(), 0.4) << "no settings manager yet";
    EXPECT_FALSE(input->reducesMotion()) << "no settings manager: motion";
    SettingsBytes settings(false);
    settings.integer(std::string(doubleClickTime), 250);
    window.publishSettings(settings.bytes());
    EXPECT_EQ(input->doubleClickInterval(), 0.25);
    EXPECT_FALSE(input->reducesMotion()) << "no animation setting: motion";

    // Read anew on each call: the desktop's wish changes while the program runs.
    for (const auto& [enabled, reduced] : {std::pair{0, true}, std::pair{1, false}}) {
        SettingsBytes animations(false);
        animations.integer(std::string(doubleClickTime), 250).integer("Gtk/EnableAnimations", enabled);
        window.publishSettings(animations.bytes());
        EXPECT_EQ(input->reducesMotion(), reduced) << "Gtk/EnableAnimations " << enabled;
    }
}

// The display's server ends under the program's layers while several threads use them. Xlib would
// end the process from whichever thread met the broken connection, and after that thread a request
// from any other waits for ever. Each layer is told once, and every later question on any thread
// fails at once; the layers close what they can.
TEST(InputEvents, ALostDisplayFailsEveryRequestOnEveryThreadAndIsToldOnce) {
    test::XvfbDisplay display;
    if (!display.started()) GTEST_SKIP() << display.problem();
    std::atomic<int> told = 0;
    xConnectionLost = [&told] { ++told; };
    auto input = InputEvents::openDisplay(display.name());
    auto pointer = PointerActivitySource::openDisplay(display.name());
    auto keyboard = KeyboardActivitySource::open(display.name());
    ASSERT_TRUE(input->isTrusted() && pointer->pointer() && keyboard);
    ASSERT_GE(keyboard->descriptor(), 0);
    display.stop();

    // One thread meets the break on each layer, then another asks again.
    for (const char* asker : {"first", "second"}) {
        SCOPED_TRACE(asker);
        std::thread([&] {
            EXPECT_FALSE(input->pointerLocation());
            EXPECT_FALSE(input->postButton(1, true, 1));
            EXPECT_FALSE(pointer->pointer());
            EXPECT_FALSE(pointer->idleSeconds());
            EXPECT_FALSE(keyboard->keysDown());
        }).join();
    }
    EXPECT_FALSE(input->isTrusted());
    EXPECT_TRUE(keyboard->takeEvents().empty());
    EXPECT_EQ(keyboard->descriptor(), -1) << "a lost connection is watched no more";
    EXPECT_EQ(told, 3);
    input.reset();
    pointer.reset();
    keyboard.reset();
    xConnectionLost = nullptr;
}

// The requests Xlib makes while it opens a display, and while it closes one. A break among the
// first ends the process (Xlib's way, or at once with the program's status), before any layer
// holds the display.
struct XlibRequests {
    int opening = 0;
    int closing = 0;
};

XlibRequests xlibsOwnRequests(test::EndingXServer& server) {
    server.endAt(0);
    Display* probe = XOpenDisplay(server.name().c_str());
    if (probe == nullptr) return {};
    const auto opening = static_cast<int>(NextRequest(probe)) - 1;
    XCloseDisplay(probe);
    return {opening, server.requestsOfEndedConnection().value_or(0) - opening};
}

// The display's server ends at one request of the layers' first questions and uses, each in turn:
// XInput's first questions (is it there, which version) among them, whose answers XInput's own
// library would read through null when none came. Whichever request meets the break, the layer
// fails it and every question after it, and is told once.
TEST(InputEvents, ADisplayThatEndsAtAnyRequestOfTheLayersFailsThemAndIsToldOnce) {
    test::EndingXServer server;
    ASSERT_TRUE(server.started());
    prepareXlib();
    // xcb writes without MSG_NOSIGNAL: the program keeps a broken pipe a write error (DisplayGone).
    struct sigaction keepWriteErrors {}, previous{};
    keepWriteErrors.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &keepWriteErrors, &previous);
    const XlibRequests xlibs = xlibsOwnRequests(server);
    ASSERT_GT(xlibs.opening, 0);
    std::atomic<int> told = 0;
    xConnectionLost = [&told] { ++told; };
    struct Layer {
        const char* name;
        // Opens the layer on `display`, uses it, and says whether it still answered a question
        // after that use.
        std::function<bool(const std::string& display)> use;
    };
    const Layer layers[] = {
        {"the pointer's watch",
         [](const std::string& display) {
             auto pointer = PointerActivitySource::openDisplay(display);
             (void)pointer->idleSeconds();
             return pointer->pointer().has_value();
         }},
        {"the keyboard's watch",
         [](const std::string& display) {
             auto keyboard = KeyboardActivitySource::open(display);
             if (keyboard == nullptr) return false;
             (void)keyboard->takeEvents();
             return keyboard->keysDown().has_value();
         }},
        {"synthetic input",
         [](const std::string& display) {
             auto input = InputEvents::openDisplay(display);
             (void)input->postButton(1, true, 1);
             (void)input->postButton(1, false, 1);
             return input->isTrusted() && input->pointerLocation().has_value();
         }},
    };
    for (const Layer& layer : layers) {
        SCOPED_TRACE(layer.name);
        server.endAt(0);
        told = 0;
        EXPECT_TRUE(layer.use(server.name())) << "the server answers whatever the layer asks";
        const std::optional<int> requests = server.requestsOfEndedConnection();
        ASSERT_TRUE(requests.has_value());
        EXPECT_EQ(told, 0);
        for (int request = xlibs.opening + 1; request <= *requests; ++request) {
            SCOPED_TRACE("the server ends at request " + std::to_string(request) + " of " + std::to_string(*requests));
            server.endAt(request);
            told = 0;
            const bool answered = layer.use(server.name());
            EXPECT_EQ(server.requestsOfEndedConnection(), request);
            if (request <= *requests - xlibs.closing) {
                EXPECT_FALSE(answered);
            }
            EXPECT_EQ(told, 1);
        }
    }
    xConnectionLost = nullptr;
    ::sigaction(SIGPIPE, &previous, nullptr);
}

// A break met on the main thread inside a request on a display whose user cannot go on over the
// dead connection (the toolkit's, watched without a flag): a return would carry that user on with
// requests Xlib neither sends nor clears, until one dereferences null. The program quits from
// there when it can, and otherwise the process ends at once with the lost-display status; the
// request never returns.
void meetTheBreakOnTheMainThread(bool programQuitsHere) {
    test::XvfbDisplay display;
    if (!display.started()) {
        std::fprintf(stderr, "%s\n", display.problem().c_str());
        std::_Exit(2);
    }
    xConnectionLostStatus = 3;
    if (programQuitsHere) {
        xConnectionLostOnMainThread = [] {
            std::fputs("the program quits from the main thread\n", stderr);
            std::_Exit(7);
        };
    }
    prepareXlib();
    Display* toolkits = XOpenDisplay(display.name().c_str());
    if (toolkits == nullptr) std::_Exit(2);
    watchForLoss(toolkits, nullptr);
    display.stop();
    XSync(toolkits, False);
    std::fputs("the request returned\n", stderr);
    std::_Exit(0);
}

TEST(InputEventsDeathTest, ABreakMetOnTheMainThreadNeverReturnsToTheToolkit) {
    if (test::XvfbDisplay::program().empty()) GTEST_SKIP() << "Xvfb is not installed";
    struct Case {
        const char* name;
        bool programQuitsHere;
        int status;
        const char* said;
    };
    for (const Case& when : {
             Case{"the program quits from there", true, 7, "the program quits from the main thread"},
             Case{"the program cannot quit yet", false, 3, "\\[Burlix\\] Display gone: quitting at-once=true status=3"},
         }) {
        SCOPED_TRACE(when.name);
        EXPECT_EXIT(meetTheBreakOnTheMainThread(when.programQuitsHere), testing::ExitedWithCode(when.status), when.said);
    }
}

// A program killed between the press and the release of its click leaves the X server's XTest
// pointer with the button held, and the server then drops the next synthetic press of that
// button: the next run's first click would be a lone release. The layer lets go of such a button
// first, and says so.
TEST(InputEvents, APressAfterAPosterWasKilledMidClickIsStillAClick) {
    test::XvfbDisplay display;
    if (!display.started()) GTEST_SKIP() << display.problem();
    test::XTestWindow window(display.name());
    ASSERT_TRUE(window.opened());
    ASSERT_TRUE(movePointer(display, 40, 50)) << "xdotool mousemove failed";
    {
        // The killed poster: pressed, and its connection gone before the release.
        auto killed = InputEvents::openDisplay(display.name());
        ASSERT_TRUE(killed->postButton(1, true, 1));
    }
    const auto heldPress = window.nextButtonEvent();
    ASSERT_TRUE(heldPress && heldPress->pressed);

    Log::Capture log;
    auto input = InputEvents::openDisplay(display.name());
    for (int click = 0; click < 2; ++click) {
        EXPECT_TRUE(input->postButton(1, true, 1));
        EXPECT_TRUE(input->postButton(1, false, 1));
    }
    // The held press ends, then each click is a press and a release at the pointer.
    std::vector<bool> pressed;
    while (const auto next = window.nextButtonEvent(pressed.size() < 5 ? 10 : 0.3)) {
        EXPECT_EQ(next->button, 1u);
        EXPECT_EQ(next->x, 40);
        pressed.push_back(next->pressed);
    }
    EXPECT_EQ(pressed, (std::vector<bool>{false, true, false, true, false}));
    const auto lines = log.lines();
    EXPECT_EQ(std::ranges::count(lines, std::string("[Burlix] synthetic-button-held button=1 released=true")), 1)
        << "said once, for the one held press";
}

TEST(InputEvents, ScrollPixelsBecomeWheelStepsOnAPrivateDisplay) {
    test::XvfbDisplay display;
    if (!display.started()) GTEST_SKIP() << display.problem();
    test::XTestWindow window(display.name());
    ASSERT_TRUE(window.opened());
    auto input = InputEvents::openDisplay(display.name());
    ASSERT_TRUE(input->isTrusted());
    ASSERT_TRUE(movePointer(display, 20, 20)) << "xdotool mousemove failed";

    const auto step = scrollPixelsPerWheelStep;
    EXPECT_FALSE(input->postScroll(0));
    // Less than a step posts nothing yet; the remainder completes a step with the next call.
    EXPECT_TRUE(input->postScroll(step / 2));
    EXPECT_TRUE(input->postScroll(step - step / 2));
    // A turn of direction drops the remainder: half a step down, then two and a half down.
    EXPECT_TRUE(input->postScroll(step / 2));
    EXPECT_TRUE(input->postScroll(-(2 * step + step / 2)));
    std::vector<unsigned int> buttons;
    for (int event = 0; event < 6; ++event) {
        const auto next = window.nextButtonEvent();
        ASSERT_TRUE(next) << "event " << event;
        EXPECT_EQ(next->pressed, event % 2 == 0);
        buttons.push_back(next->button);
    }
    EXPECT_EQ(buttons, (std::vector<unsigned int>{4, 4, 5, 5, 5, 5}));
    EXPECT_FALSE(window.nextButtonEvent(0.3)) << "only whole steps are posted";
}

}  // namespace
}  // namespace input_events_tests
}  // namespace burlix
