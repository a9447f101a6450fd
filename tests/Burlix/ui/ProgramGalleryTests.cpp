// The gallery: the built program under a private X display with no window manager, opened on each
// tab in a fresh home, its window pictured at the size it opens at (740 × 680) and at 1600 × 1000.
// The pictures (build/<config>/screenshots/ProgramGallery_Tab_<tab>_<width>.png) are for people
// to look at; the test checks only that the window showed at each size. The Pop tab at the
// opening size is also the documentation's picture of the main window (docs/images).
#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/Burlix/app/RunningProgram.h"
#include "tests/support/ControlClient.h"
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

TEST_P(ProgramGallery, Tab) {
    const std::string tab = GetParam();
    test::XvfbDisplay xvfb("1600x1000x24");
    if (!xvfb.started()) GTEST_SKIP() << xvfb.problem();
    test::TempDir home("program-gallery");
    const auto defaultsFile = home.path() / ".config/burlix/defaults.json";
    std::filesystem::create_directories(defaultsFile.parent_path());
    test::writeFile(defaultsFile, nlohmann::json{{"selectedBurlixTab", tab}}.dump());
    test::RunningProgram program({}, home.path(), {"DISPLAY=" + xvfb.name()});
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.waitForLine("Control socket listening")) << program.err();
    test::ControlClient client(program.socketPath());
    // A reply the main thread gave: the page has been built and painted by then.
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
