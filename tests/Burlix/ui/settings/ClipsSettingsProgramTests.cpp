// The real program under a private X display: with "settingsPage" stored as "Clips", Ctrl+, opens
// Settings on the Clips page (the picture shows it), and the stored page stays.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "Platform/Process.h"
#include "tests/Burlix/app/RunningProgram.h"
#include "tests/support/ControlClient.h"
#include "tests/support/Screenshot.h"
#include "tests/support/TestSupport.h"
#include "tests/support/XvfbTools.h"  // Qt before the X headers of the display

namespace burlix {
namespace clips_settings_program_tests {
namespace {

using Json = nlohmann::json;


Json stored(const std::filesystem::path& home) {
    std::ifstream file(home / ".config/burlix/defaults.json");
    Json parsed = Json::parse(file, nullptr, false);
    return parsed.is_object() ? parsed : Json::object();
}

TEST(ClipsSettingsProgram, ControlCommaOpensSettingsOnTheStoredClipsPage) {
    if (!std::filesystem::exists("/usr/bin/xdotool")) GTEST_SKIP() << "xdotool is not installed (scripts/deps installs it)";
    test::XvfbDisplay display;
    if (!display.started()) GTEST_SKIP() << display.problem();
    const test::TempDir home("clips-settings-program");
    std::filesystem::create_directories(home / ".config/burlix");
    test::writeFile(home / ".config/burlix/defaults.json", R"({"settingsPage":"Clips"})");
    test::RunningProgram program({}, home.path(),
                                 {"DISPLAY=" + display.name(), "PULSE_SERVER=unix:/nonexistent/burlix-no-server"});
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.waitForLine("Control socket listening")) << program.err();
    ASSERT_TRUE(test::xdotool(display, {"search", "--sync", "--onlyvisible", "--name", "^Burlix$", "windowfocus", "--sync"}))
        << program.err();
    ASSERT_TRUE(test::xdotool(display, {"key", "ctrl+comma"}));
    Json defaults = Json::object();
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         defaults.value("selectedBurlixTab", "") != "Settings" && std::chrono::steady_clock::now() < deadline;) {
        test::ControlClient client(program.socketPath());
        (void)client.request(R"({"cmd":"cpu"})");
        defaults = stored(home.path());
    }
    EXPECT_EQ(defaults.value("selectedBurlixTab", ""), "Settings") << program.err();
    EXPECT_EQ(defaults.value("settingsPage", ""), "Clips");
    {
        // Let the page draw before the picture.
        test::ControlClient client(program.socketPath());
        (void)client.request(R"({"cmd":"cpu"})");
    }
    EXPECT_FALSE(test::saveRootScreenshot(display.name()).empty());
    test::ControlClient client(program.socketPath());
    (void)client.request(R"({"cmd":"quit"})");
    EXPECT_EQ(program.waitForExit(std::chrono::seconds(15)), 0) << program.err();
}

}  // namespace
}  // namespace clips_settings_program_tests
}  // namespace burlix
