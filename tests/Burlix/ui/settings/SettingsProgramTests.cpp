// The real program under a private X display: Ctrl+, in its main window stores the Settings tab
// under "selectedBurlixTab", as the menu's Settings… does.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "Platform/Process.h"
#include "tests/Burlix/app/RunningProgram.h"
#include "tests/support/ControlClient.h"
#include "tests/support/TestSupport.h"
#include "tests/support/XvfbTools.h"  // Qt before the X headers of the display

namespace burlix {
namespace settings_program_tests {
namespace {

using Json = nlohmann::json;


// The stored tab, none while the store or the key is missing.
std::optional<std::string> storedTab(const std::filesystem::path& home) {
    std::ifstream file(home / ".config/burlix/defaults.json");
    const Json stored = Json::parse(file, nullptr, false);
    if (!stored.is_object() || !stored.contains("selectedBurlixTab") || !stored["selectedBurlixTab"].is_string()) {
        return std::nullopt;
    }
    return stored["selectedBurlixTab"].get<std::string>();
}

TEST(SettingsProgram, ControlCommaStoresTheSettingsTab) {
    if (!std::filesystem::exists("/usr/bin/xdotool")) GTEST_SKIP() << "xdotool is not installed (scripts/deps installs it)";
    test::XvfbDisplay display;
    if (!display.started()) GTEST_SKIP() << display.problem();
    const test::TempDir home("settings-program");
    test::RunningProgram program({}, home.path(),
                                 {"DISPLAY=" + display.name(), "PULSE_SERVER=unix:/nonexistent/burlix-no-server"});
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.waitForLine("Control socket listening")) << program.err();
    // The main window, focused, takes the key (no window manager hands out focus here).
    ASSERT_TRUE(test::xdotool(display, {"search", "--sync", "--onlyvisible", "--name", "^Burlix$", "windowfocus", "--sync"}))
        << program.err();
    EXPECT_NE(storedTab(home.path()), "Settings");
    ASSERT_TRUE(test::xdotool(display, {"key", "ctrl+comma"}));
    std::optional<std::string> tab;
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         tab != "Settings" && std::chrono::steady_clock::now() < deadline;) {
        // The program writes the store on its main thread; ask it something to let it turn.
        test::ControlClient client(program.socketPath());
        (void)client.request(R"({"cmd":"cpu"})");
        tab = storedTab(home.path());
    }
    EXPECT_EQ(tab, "Settings") << program.err();
    test::ControlClient client(program.socketPath());
    (void)client.request(R"({"cmd":"quit"})");
    EXPECT_EQ(program.waitForExit(std::chrono::seconds(15)), 0) << program.err();
}

}  // namespace
}  // namespace settings_program_tests
}  // namespace burlix
