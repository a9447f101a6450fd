// The built program under a private X display, opened on a sound's tab, the Speech tab and the
// hiss tab: each page appears, and opening it writes none of the sound settings; and its Test
// Hiss Scroll key scrolls the window under the pointer.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "Platform/Process.h"
#include "tests/Burlix/app/RunningProgram.h"
#include "tests/BurlixCore/clips/ClipFileTools.h"
#include "tests/support/ControlClient.h"
#include "tests/support/TestSupport.h"
#include "tests/support/Screenshot.h"
#include "tests/support/XvfbDisplay.h"
#include "tests/support/XvfbTools.h"

namespace burlix {
namespace sound_pages_program_tests {
namespace {

// Runs the program on `tab` in a fresh home until it quits; the stored sound settings after it.
std::string soundSettingsAfterShowing(const test::XvfbDisplay& xvfb, const std::string& tab) {
    test::TempDir home("sound-pages-program");
    const auto defaultsFile = home.path() / ".config/burlix/defaults.json";
    std::filesystem::create_directories(defaultsFile.parent_path());
    test::writeFile(defaultsFile, nlohmann::json{{"selectedBurlixTab", tab}}.dump());
    test::RunningProgram program({}, home.path(), {"DISPLAY=" + xvfb.name()});
    EXPECT_TRUE(program.started());
    EXPECT_TRUE(program.waitForLine("Control socket listening")) << program.err();
    test::ControlClient client(program.socketPath());
    // A reply the main thread gave: the page has been built and painted by then.
    EXPECT_TRUE(client.request(R"({"cmd":"status"})").has_value());
    test::saveRootScreenshot(xvfb.name(), "_" + tab);
    EXPECT_EQ(client.request(R"({"cmd":"quit"})"), std::optional<std::string>(R"({"ok":true})"));
    EXPECT_EQ(program.waitForExit(), 0) << program.err();
    EXPECT_EQ(test::runTool("jq -r .selectedBurlixTab " + test::quoted(defaultsFile)).output, tab + "\n")
        << "the tab was there to be shown";
    return test::runTool("jq -c .roviroSoundSettings " + test::quoted(defaultsFile)).output;
}

TEST(SoundPagesProgram, OpeningTheSoundSpeechAndHissTabsWritesNoSoundSettings) {
    test::XvfbDisplay xvfb("1024x900x24");
    if (!xvfb.started()) GTEST_SKIP() << xvfb.problem();
    // What a launch stores by itself (the model's recommended settings), shown on a page that
    // edits no sound.
    const std::string launched = soundSettingsAfterShowing(xvfb, "Verdicts");
    for (const char* tab : {"sound:cluck", "Speech", "Hiss"}) {
        SCOPED_TRACE(tab);
        EXPECT_EQ(soundSettingsAfterShowing(xvfb, tab), launched) << "showing a page stores no sound settings";
    }
}


TEST(SoundPagesProgram, TestHissScrollScrollsTheWindowUnderThePointer) {
    test::XvfbDisplay xvfb("1024x900x24");
    if (!xvfb.started()) GTEST_SKIP() << xvfb.problem();
    test::XTestWindow target(xvfb.name(), 120, 120);
    ASSERT_TRUE(target.opened());
    test::TempDir home("hiss-scroll-program");
    const auto defaultsFile = home.path() / ".config/burlix/defaults.json";
    std::filesystem::create_directories(defaultsFile.parent_path());
    test::writeFile(defaultsFile, nlohmann::json{{"selectedBurlixTab", "Verdicts"}}.dump());
    test::RunningProgram program({}, home.path(), {"DISPLAY=" + xvfb.name()});
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.waitForLine("Control socket listening")) << program.err();
    test::ControlClient client(program.socketPath());
    ASSERT_TRUE(client.request(R"({"cmd":"status"})").has_value());
    // The keys go to the program's focused window; the scroll to the test's window under the pointer.
    target.raise();
    ASSERT_TRUE(test::xdotool(xvfb, {"mousemove", "60", "60"}));
    ASSERT_TRUE(test::xdotool(xvfb, {"search", "--onlyvisible", "--name", "^Burlix$", "windowfocus"})) << program.err();
    ASSERT_TRUE(test::xdotool(xvfb, {"key", "ctrl+alt+h"}));
    const auto press = target.nextButtonEvent(10);
    ASSERT_TRUE(press.has_value()) << program.err();
    EXPECT_TRUE(press->pressed);
    EXPECT_EQ(press->button, 5u) << "scrolling down";
    EXPECT_EQ(client.request(R"({"cmd":"quit"})"), std::optional<std::string>(R"({"ok":true})"));
    EXPECT_EQ(program.waitForExit(), 0) << program.err();
}

}  // namespace
}  // namespace sound_pages_program_tests
}  // namespace burlix
