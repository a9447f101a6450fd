// The gallery: the built program under a private X display, listening to a private sound
// server's silent microphone, opened on each tab in a fresh home, its window pictured at the size
// it opens at (740 × 680), at the least width it takes (650 × 560) and at 1600 × 1000 once its model
// has loaded and heard the microphone:
// first on a bare display (no window manager, no tray: ProgramGallery_Tab_<tab>_<width>.png, the
// window alone), then on a desktop with a window manager and a tray
// (ProgramGallery_TabOnADesktop_<tab>_<width>.png, the whole screen with the window's frame and the
// tray). A long page is pictured at the opening size scrolled to its bottom too (…_740_bottom.png).
// The pictures (build/<config>/screenshots/) are for people to look at; the test checks only
// that the window showed at each size. The Pop tab at the opening size on the bare display is also
// the documentation's picture of the main window (docs/images).
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/Burlix/app/RunningProgram.h"
#include "tests/support/ControlClient.h"
#include "tests/support/PrivateSoundServer.h"
#include "tests/support/Screenshot.h"
#include "tests/support/TestSupport.h"
#include "tests/support/XvfbDesktop.h"
#include "tests/support/XvfbDisplay.h"
#include "tests/support/XvfbTools.h"

namespace burlix {
namespace program_gallery_tests {
namespace {

// A tab, and for the Settings tab the settings page it opens on; whether the page is longer than
// the window at its opening size.
struct Shot {
    const char* tab;
    const char* settingsPage = nullptr;
    bool longPage = true;
};

void PrintTo(const Shot& shot, std::ostream* out) {
    *out << shot.tab;
    if (shot.settingsPage != nullptr) *out << " (" << shot.settingsPage << ")";
}

class ProgramGallery : public ::testing::TestWithParam<Shot> {};

// The window's size as the X server has it ("740x680"), or empty.
std::string sizeOf(const test::XvfbDisplay& xvfb, const std::string& window) {
    const auto geometry = test::runTool(xvfb, "xdotool", {"getwindowgeometry", window});
    if (!geometry) return {};
    const auto at = geometry->find("Geometry: ");
    return at == std::string::npos ? std::string() : geometry->substr(at + 10, geometry->find('\n', at) - at - 10);
}

// The windows the program's recogniser has heard so far, as its status tells; 0 without a reply.
long windowsHeard(test::ControlClient& client) {
    const auto line = client.request(R"({"cmd":"status"})");
    const auto status = line ? nlohmann::json::parse(*line, nullptr, false) : nlohmann::json();
    return status.is_object() ? status.value(nlohmann::json::json_pointer("/listening/windowsHeard"), 0L) : 0L;
}

// Opens the program on `shot` and pictures it; on a desktop with a window manager and a tray when
// `onDesktop`.
void picture(const Shot& shot, bool onDesktop) {
    const std::string tab = shot.tab;
    // On a desktop the screen has room for the window's frame and the tray beside 1600 × 1000.
    test::XvfbDisplay xvfb(onDesktop ? "1700x1080x24" : "1600x1000x24");
    if (!xvfb.started()) GTEST_SKIP() << xvfb.problem();
    std::optional<test::XvfbWindowManager> manager;
    std::optional<test::XvfbSystemTray> tray;
    if (onDesktop) {
        manager.emplace(xvfb);
        ASSERT_TRUE(manager->started()) << manager->problem();
        tray.emplace(xvfb);
        ASSERT_TRUE(tray->started()) << tray->problem();
    }
    auto server = test::PrivateSoundServer::start();
    if (!server) GTEST_SKIP() << server.error();
    // The microphone hears silence, a tenth of a second at a time, until the pictures are taken.
    std::atomic<bool> pictured = false;
    std::thread microphone([&] {
        const std::vector<float> silence(test::PrivateSoundServer::defaultRate / 10, 0.0f);
        (*server)->feedWhile([&] { return !pictured; }, silence);
    });
    struct Join {
        std::atomic<bool>& done;
        std::thread& thread;
        ~Join() {
            done = true;
            thread.join();
        }
    } joined{pictured, microphone};
    test::TempDir home("program-gallery");
    const auto defaultsFile = home.path() / ".config/burlix/defaults.json";
    std::filesystem::create_directories(defaultsFile.parent_path());
    nlohmann::json defaults{{"selectedBurlixTab", tab}};
    if (shot.settingsPage != nullptr) defaults["settingsPage"] = shot.settingsPage;
    test::writeFile(defaultsFile, defaults.dump());
    test::RunningProgram program({}, home.path(), {"DISPLAY=" + xvfb.name(), "PULSE_SERVER=" + (*server)->address()});
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.waitForLine("Control socket listening")) << program.err();
    test::ControlClient client(program.socketPath());
    // The window as a user finds it once the program has started: the model loaded and hearing
    // the microphone. Each status is a reply the main thread gave, so the page has taken the news
    // and been painted by the one after it. Between two asks the test only listens for a moment:
    // asked back to back, the program would spend on answering the core its start needs.
    bool heard = false;
    for (const auto limit = std::chrono::steady_clock::now() + test::RunningProgram::patience;
         !heard && std::chrono::steady_clock::now() < limit;) {
        heard = windowsHeard(client) > 0;
        if (!heard) program.readFor(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(heard) << "the model never heard the microphone\n" << program.err();
    ASSERT_TRUE(client.request(R"({"cmd":"status"})").has_value());
    const auto found = test::runTool(xvfb, "xdotool", {"search", "--sync", "--onlyvisible", "--name", "^Burlix$"});
    ASSERT_TRUE(found.has_value()) << program.err();
    const std::string window = found->substr(0, found->find('\n'));

    // On a desktop the whole screen: the window's frame and the tray belong to the picture.
    const auto save = [&](const std::string& suffix) {
        return onDesktop ? test::saveRootScreenshot(xvfb.name(), suffix)
                         : test::saveWindowScreenshot(xvfb.name(), std::stoul(window), suffix);
    };
    EXPECT_EQ(sizeOf(xvfb, window), "740x680");
    const auto opened = save("_740");
    EXPECT_FALSE(opened.empty());
    if (shot.longPage) {
        // The rest of a long page, scrolled to its bottom by the wheel over the page's margin
        // beside the sidebar, where no setting lies; then back to its top for the larger size.
        const auto wheel = [&](const char* button) {
            return test::xdotool(xvfb, {"mousemove", "--window", window, "180", "400", "click", "--repeat", "80",
                                        "--delay", "5", button}) &&
                   client.request(R"({"cmd":"status"})").has_value() && client.request(R"({"cmd":"status"})").has_value();
        };
        ASSERT_TRUE(wheel("5"));
        EXPECT_FALSE(save("_740_bottom").empty());
        ASSERT_TRUE(wheel("4"));
    }

    // The least width the window takes, as half a small screen or a tiling window manager gives
    // it, a little taller than its least height with the menu bar (a bare display enforces none).
    ASSERT_TRUE(test::xdotool(xvfb, {"windowsize", "--sync", window, "650", "560"}));
    ASSERT_TRUE(client.request(R"({"cmd":"status"})").has_value());
    ASSERT_TRUE(client.request(R"({"cmd":"status"})").has_value());
    EXPECT_EQ(sizeOf(xvfb, window), "650x560");
    EXPECT_FALSE(save("_650").empty());

    ASSERT_TRUE(test::xdotool(xvfb, {"windowmove", window, "0", "0", "windowsize", "--sync", window, "1600", "1000"}));
    // Two turns of the main thread: the resize is seen, then painted.
    ASSERT_TRUE(client.request(R"({"cmd":"status"})").has_value());
    ASSERT_TRUE(client.request(R"({"cmd":"status"})").has_value());
    EXPECT_EQ(sizeOf(xvfb, window), "1600x1000");
    EXPECT_FALSE(save("_1600").empty());

    EXPECT_EQ(client.request(R"({"cmd":"quit"})"), std::optional<std::string>(R"({"ok":true})"));
    EXPECT_EQ(program.waitForExit(), 0) << program.err();
}

TEST_P(ProgramGallery, Tab) { picture(GetParam(), false); }

TEST_P(ProgramGallery, TabOnADesktop) { picture(GetParam(), true); }

INSTANTIATE_TEST_SUITE_P(EveryTab, ProgramGallery,
                         ::testing::Values(Shot{"Pop"}, Shot{"sound:cluck"}, Shot{"sound:horse_call"}, Shot{"Speech"},
                                           Shot{"Background"}, Shot{"Hiss"}, Shot{"Verdicts", nullptr, false},
                                           Shot{"Live sounds", nullptr, false},
                                           Shot{"Settings", nullptr, false}, Shot{"Settings", "Models"},
                                           Shot{"Settings", "Clips"}, Shot{"Settings", "Permissions", false}),
                         [](const ::testing::TestParamInfo<Shot>& each) {
                             std::string name;
                             for (const char* c = each.param.tab; *c != 0; ++c) name += std::isalnum(*c) ? *c : '_';
                             if (each.param.settingsPage != nullptr) name += std::string("_") + each.param.settingsPage;
                             return name;
                         });

}  // namespace
}  // namespace program_gallery_tests
}  // namespace burlix
