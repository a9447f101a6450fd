// The gallery: the built program under a private X display with no window manager, listening to a
// private sound server's silent microphone, opened on each tab in a fresh home, its window pictured
// at the size it opens at (740 × 680) and at 1600 × 1000 once its model has loaded and heard the
// microphone. The pictures (build/<config>/screenshots/ProgramGallery_Tab_<tab>_<width>.png) are
// for people to look at; the test checks only that the window showed at each size. The Pop tab at
// the opening size is also the documentation's picture of the main window (docs/images).
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/Burlix/app/RunningProgram.h"
#include "tests/support/ControlClient.h"
#include "tests/support/PrivateSoundServer.h"
#include "tests/support/Screenshot.h"
#include "tests/support/TestSupport.h"
#include "tests/support/XvfbDisplay.h"
#include "tests/support/XvfbTools.h"

namespace burlix {
namespace program_gallery_tests {
namespace {

class ProgramGallery : public ::testing::TestWithParam<const char*> {};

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

TEST_P(ProgramGallery, Tab) {
    const std::string tab = GetParam();
    test::XvfbDisplay xvfb("1600x1000x24");
    if (!xvfb.started()) GTEST_SKIP() << xvfb.problem();
    auto server = test::PrivateSoundServer::start();
    if (!server) GTEST_SKIP() << server.error();
    // The microphone hears silence, a tenth of a second at a time, until the pictures are taken.
    std::atomic<bool> pictured = false;
    std::thread microphone([&] {
        const std::vector<float> silence(test::PrivateSoundServer::defaultRate / 10, 0.0f);
        while (!pictured && (*server)->feed(silence)) {
        }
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
    test::writeFile(defaultsFile, nlohmann::json{{"selectedBurlixTab", tab}}.dump());
    test::RunningProgram program({}, home.path(), {"DISPLAY=" + xvfb.name(), "PULSE_SERVER=" + (*server)->address()});
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.waitForLine("Control socket listening")) << program.err();
    test::ControlClient client(program.socketPath());
    // The window as a user finds it once the program has started: the model loaded and hearing
    // the microphone. Each status is a reply the main thread gave, so the page has taken the news
    // and been painted by the one after it.
    bool heard = false;
    for (const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(15);
         !heard && std::chrono::steady_clock::now() < limit;) {
        heard = windowsHeard(client) > 0;
    }
    ASSERT_TRUE(heard) << "the model never heard the microphone\n" << program.err();
    ASSERT_TRUE(client.request(R"({"cmd":"status"})").has_value());
    const auto found = test::runTool(xvfb, "xdotool", {"search", "--onlyvisible", "--name", "^Burlix$"});
    ASSERT_TRUE(found.has_value()) << program.err();
    const std::string window = found->substr(0, found->find('\n'));

    EXPECT_EQ(sizeOf(xvfb, window), "740x680");
    const auto opened = test::saveWindowScreenshot(xvfb.name(), std::stoul(window), "_740");
    EXPECT_FALSE(opened.empty());
    if (tab == "Pop") test::publishScreenshot(opened, "main-window.png");

    ASSERT_TRUE(test::xdotool(xvfb, {"windowmove", window, "0", "0", "windowsize", window, "1600", "1000"}));
    EXPECT_EQ(sizeOf(xvfb, window), "1600x1000");
    // Two turns of the main thread: the resize is seen, then painted.
    ASSERT_TRUE(client.request(R"({"cmd":"status"})").has_value());
    ASSERT_TRUE(client.request(R"({"cmd":"status"})").has_value());
    EXPECT_FALSE(test::saveWindowScreenshot(xvfb.name(), std::stoul(window), "_1600").empty());

    EXPECT_EQ(client.request(R"({"cmd":"quit"})"), std::optional<std::string>(R"({"ok":true})"));
    EXPECT_EQ(program.waitForExit(), 0) << program.err();
}

INSTANTIATE_TEST_SUITE_P(EveryTab, ProgramGallery,
                         ::testing::Values("Pop", "sound:cluck", "sound:horse_call", "Speech", "Background", "Hiss",
                                           "Verdicts", "Live sounds", "Settings"),
                         [](const ::testing::TestParamInfo<const char*>& each) {
                             std::string name;
                             for (const char* c = each.param; *c != 0; ++c) name += std::isalnum(*c) ? *c : '_';
                             return name;
                         });

}  // namespace
}  // namespace program_gallery_tests
}  // namespace burlix
