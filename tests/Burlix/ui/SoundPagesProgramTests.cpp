// The built program under a private X display, opened on a sound's tab, the Speech tab and the
// hiss tab: each page appears, and opening it writes none of the sound settings; and its Test
// Hiss Scroll key scrolls the window under the pointer.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Base64.h"
#include "Platform/Process.h"
#include "tests/Burlix/app/RunningProgram.h"
#include "tests/BurlixCore/clips/ClipFileTools.h"
#include "tests/support/ControlClient.h"
#include "tests/support/ControlRequests.h"
#include "tests/support/TestSupport.h"
#include "tests/support/Screenshot.h"
#include "tests/support/XvfbDisplay.h"
#include "tests/support/XvfbTools.h"

namespace burlix {
namespace sound_pages_program_tests {
namespace {

// Runs the program on `tab` in `home` on a display of its own until it quits.
void showUntilQuit(const std::filesystem::path& home, const std::string& tab) {
    test::XvfbDisplay xvfb("1024x900x24");
    if (!xvfb.started()) {
        ADD_FAILURE() << xvfb.problem();
        return;
    }
    const auto defaultsFile = home / ".config/burlix/defaults.json";
    std::filesystem::create_directories(defaultsFile.parent_path());
    test::writeFile(defaultsFile, nlohmann::json{{"selectedBurlixTab", tab}}.dump());
    test::RunningProgram program({}, home, {"DISPLAY=" + xvfb.name()});
    if (!program.started() || !program.waitForLine("Control socket listening")) {
        ADD_FAILURE() << tab << ": the program did not start listening\n" << program.err();
        return;
    }
    test::ControlClient client(program.socketPath());
    // A reply the main thread gave: the page has been built and painted by then.
    EXPECT_TRUE(client.request(R"({"cmd":"status"})", test::programAnswerLimit).has_value());
    {
        // One picture at a time: Xlib is not set up for threads in this process.
        static std::mutex screenshots;
        const std::lock_guard taking(screenshots);
        test::saveRootScreenshot(xvfb.name(), "_" + tab);
    }
    EXPECT_EQ(client.request(R"({"cmd":"quit"})", test::programAnswerLimit), std::optional<std::string>(R"({"ok":true})"));
    EXPECT_EQ(program.waitForExit(), 0) << program.err();
}

TEST(SoundPagesProgram, OpeningTheSoundSpeechAndHissTabsWritesNoSoundSettings) {
    if (test::XvfbDisplay::program().empty()) GTEST_SKIP() << "Xvfb is not installed (scripts/deps installs the xvfb package)";
    // The launches share nothing, so they run at once (most of each is the program starting and
    // quitting under the sanitizers); the stored settings are read once every program has quit.
    const std::vector<std::string> tabs{"Verdicts", "sound:cluck", "Speech", "Hiss"};
    std::deque<test::TempDir> homes;
    for (std::size_t index = 0; index < tabs.size(); ++index) homes.emplace_back("sound-pages-program");
    {
        std::vector<std::jthread> launches;
        for (std::size_t index = 0; index < tabs.size(); ++index) {
            launches.emplace_back(showUntilQuit, homes[index].path(), tabs[index]);
        }
    }
    const auto stored = [&](std::size_t index, const char* key) {
        return test::runTool(std::string("jq -c ") + key + " " + test::quoted(homes[index].path() / ".config/burlix/defaults.json")).output;
    };
    // What a launch stores by itself (the model's recommended settings), shown on a page that
    // edits no sound.
    const std::string launched = stored(0, ".roviroSoundSettings");
    for (std::size_t index = 0; index < tabs.size(); ++index) {
        SCOPED_TRACE(tabs[index]);
        EXPECT_EQ(stored(index, ".selectedBurlixTab"), "\"" + tabs[index] + "\"\n") << "the tab was there to be shown";
        EXPECT_EQ(stored(index, ".roviroSoundSettings"), launched) << "showing a page stores no sound settings";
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
    // The preview scrolls for a fifth of a second in whole wheel steps: at the fastest top speed
    // one timer tick makes a step, so a busy machine's late ticks still scroll.
    test::writeFile(defaultsFile,
                    nlohmann::json{{"selectedBurlixTab", "Verdicts"},
                                   {"hissScrollSettings",
                                    {{"$data", base64::encode(R"({"direction":"down","maximumPixelsPerSecond":5000})")}}}}
                        .dump());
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
