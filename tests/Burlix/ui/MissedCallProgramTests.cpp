// A missed call through the running program under a private display, listening to a private
// sound server: the fixture's cluck (the cluck switched off, as a new home has it) is played and
// Super+E (pressed by xdotool) saves it as a "full clip.flac" that `flac -t` accepts, tagged "Missed",
// explained (version 5) into candidate clips, one of which says why the cluck was not acted on;
// the folder is renamed after what was found, both log lines are written, the notice shows at
// the pointer (screenshot) and the file manager (a fake `xdg-open` first on PATH) is asked to
// open the renamed folder. The socket's "missed" takes the same road; the two-step commands
// prepare, commit once and discard tokens.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/Screenshot.h"  // first: its Qt headers go before Xlib's

#include "Burlix/app/MissedCallCommands.h"
#include "Platform/Files.h"
#include "Platform/Text.h"
#include "Platform/Uuid.h"
#include "tests/Burlix/app/ListeningProgram.h"
#include "tests/BurlixCore/clips/ClipFileTools.h"
#include "tests/support/ControlClient.h"
#include "tests/support/ControlRequests.h"
#include "tests/support/TestSupport.h"
#include "tests/support/XvfbTools.h"

namespace burlix {
namespace missed_call_program_tests {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

Json failure(const char* text) { return Json{{"ok", false}, {"error", text}}; }

// A fake `xdg-open` first on PATH that notes its arguments, and no session bus: the file manager
// is reached through it.
struct FakeFileManager {
    explicit FakeFileManager(const fs::path& folder) : tools(folder / "tools"), calls(folder / "xdg-open calls") {
        fs::create_directories(tools);
        test::writeFile(tools / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " + test::quoted(calls) + "\n");
        fs::permissions(tools / "xdg-open", fs::perms::owner_all);
        const char* path = std::getenv("PATH");
        ::setenv("PATH", (tools.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")).c_str(), 1);
    }
    // The lines noted once at least one has arrived; none within 90 s. The save rescoring the
    // look-back with every model comes first: under the sanitizers on a machine running the whole
    // suite that takes tens of seconds, so only a save that never comes reaches this limit. The
    // wait sleeps on the folder's changes: a test that spun here would take a core from the save.
    std::vector<std::string> opened() const {
        const UniqueFd changes(::inotify_init1(IN_CLOEXEC));
        if (!changes.valid() || ::inotify_add_watch(changes.get(), calls.parent_path().c_str(), IN_CLOSE_WRITE) < 0) {
            ADD_FAILURE() << "cannot watch " << calls.parent_path();
            return {};
        }
        for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);;) {
            std::ifstream file(calls);
            std::vector<std::string> lines;
            for (std::string line; std::getline(file, line);) lines.push_back(line);
            if (!lines.empty()) return lines;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd watched{changes.get(), POLLIN, 0};
            if (left.count() <= 0 || ::poll(&watched, 1, static_cast<int>(left.count())) <= 0) return {};
            char events[4096];
            (void)!::read(changes.get(), events, sizeof events);
        }
    }
    fs::path tools;
    fs::path calls;
};

Json sidecar(const fs::path& clip) {
    std::ifstream file(clip.parent_path() / ".metadata" / (clip.stem().string() + ".json"));
    return Json::parse(file, nullptr, false);
}

TEST(MissedCallProgram, SuperESavesExplainsAndOpensTheLastSecondsAndTheSocketsTokensCommitOnce) {
    test::ListeningProgram road("missed-program");
    if (!road.skip.empty()) GTEST_SKIP() << road.skip;
    FakeFileManager fileManager(road.home.path());
    // A missed call keeps the last two seconds: a third of the usual six, so that the test feeds,
    // saves and rescores a third as much audio.
    constexpr double lookbackSeconds = 2;
    road.listen("Verdicts", {{"missedCallSeconds", lookbackSeconds}});
    // The cluck switched off: heard, it would be nobody's missed call.
    ASSERT_EQ(test::askPastRecovery(*road.client, {{"cmd", "sound"}, {"sound", "cluck"}, {"set", {{"enabled", false}}}}).value("ok", false), true);

    // The microphone hears without a pause until the test ends, as a real one does: a pipe source
    // that is not fed delivers nothing, and after four seconds without audio the capture watchdog
    // restarts the capture, whose new ring holds only what was heard since. First half a second of
    // silence, the fixture's cluck, then a second of silence: the pipeline keeps a whole
    // lookback to cut, with the cluck inside it. Later the cluck again when the test asks, so that
    // a later press has it in its lookback; silence in between.
    const auto cluck = test::fixtureSamples("cluck.f32");
    ASSERT_FALSE(cluck.empty());
    std::vector<float> lookback(8'000, 0.0f);
    lookback.insert(lookback.end(), cluck.begin(), cluck.end());
    lookback.insert(lookback.end(), 16'000, 0.0f);
    std::vector<float> cluckAgain(cluck);
    cluckAgain.insert(cluckAgain.end(), 16'000, 0.0f);
    std::promise<bool> lookbackHeard;
    std::promise<bool> cluckHeardAgain;
    std::atomic<bool> cluckWanted = false;
    std::jthread microphone([&road, &lookback, &cluckAgain, &lookbackHeard, &cluckHeardAgain, &cluckWanted](std::stop_token stop) {
        lookbackHeard.set_value(road.server->feed(lookback));
        const std::vector<float> silence(1'600, 0.0f);
        while (!stop.stop_requested()) {
            if (cluckWanted.exchange(false)) {
                cluckHeardAgain.set_value(road.server->feed(cluckAgain));
            } else if (!road.server->feed(silence)) {
                return;
            }
        }
    });
    std::future<bool> lookbackFed = lookbackHeard.get_future();
    ASSERT_EQ(lookbackFed.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    ASSERT_TRUE(lookbackFed.get());

    // The notice stands above the pointer: away from the screen's top edge.
    ASSERT_TRUE(test::run("/usr/bin/xdotool", {"mousemove", "400", "300"}, road.display.environment()));
    // Super+E anywhere: the program grabbed it when it started listening. With no call heard
    // before, the file manager is shown the new folder, once its candidates are written.
    ASSERT_TRUE(test::run("/usr/bin/xdotool", {"key", "super+e"}, road.display.environment()));
    const std::vector<std::string> shown = fileManager.opened();
    ASSERT_EQ(shown.size(), 1u) << road.program->err();
    // The window says the call was saved and where, as the menu's Record Missed Call does: the
    // notice at the pointer is gone in seconds, and a file manager that cannot show the folder
    // would otherwise leave only its failure on screen.
    EXPECT_TRUE(test::runTool(road.display, "xdotool", {"search", "--sync", "--onlyvisible", "--name", "^Missed Call Saved$"}))
        << road.program->err();
    test::saveRootScreenshot(road.display.name());

    const fs::path folder = shown.front();
    EXPECT_EQ(folder.parent_path().filename(), "Missed");
    EXPECT_NE(folder.filename().string().find(" \u00b7 "), std::string::npos) << "renamed after what was found: " << folder;
    const fs::path full = folder / "full clip.flac";
    EXPECT_TRUE(test::flacAccepts(full)) << test::filesUnder(folder);
    const std::string tags = test::runTool("getfattr --absolute-names --only-values -n "
                                           "'user.com.apple.metadata:_kMDItemUserTags' " +
                                           test::quoted(full) + " | plistutil -i - -f xml")
                                 .output;
    EXPECT_NE(tags.find("<string>Missed</string>"), std::string::npos) << tags;
    EXPECT_EQ(test::runTool("jq '.missed.explained' " + test::quoted(folder / ".metadata" / "full clip.json")).output,
              "5\n");
    // A cluck candidate says in its sidecar why the switched-off cluck did nothing.
    bool cluckExplained = false;
    std::string sidecars;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().extension() != ".flac" || entry.path().filename() == "full clip.flac") continue;
        const Json card = sidecar(entry.path());
        sidecars += entry.path().filename().string() + ": " + card.dump() + "\n";
        const Json why = card.is_object() ? card.value(Json::json_pointer("/missed/why"), Json()) : Json();
        cluckExplained |= why.is_string() && why.get<std::string>().starts_with("Not listening for cluck");
    }
    EXPECT_TRUE(cluckExplained) << test::filesUnder(folder) << sidecars;
    EXPECT_TRUE(road.program->waitForLine("[Burlix] Missed call timing: ")) << road.program->err();
    EXPECT_NE(road.program->err().find("[Burlix] Missed call saved: " + folder.string()), std::string::npos)
        << road.program->err();

    // The socket's "missed" takes the same road at once and answers with what it found: the cluck
    // again first, since the first one has left the lookback while the press was saved.
    std::future<bool> cluckFed = cluckHeardAgain.get_future();
    cluckWanted = true;
    ASSERT_EQ(cluckFed.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    ASSERT_TRUE(cluckFed.get());
    // The program closes a connection that has been silent for 30 s, as the first one may have
    // been on a loaded machine: the socket's requests come on a new one.
    test::ControlClient& client = road.client.emplace(road.program->socketPath());
    const Json saved = test::askPastRecovery(client, {{"cmd", "missed"}});
    ASSERT_EQ(saved.value("ok", false), true) << saved.dump() << "\n" << road.program->err();
    EXPECT_EQ(saved.value("hotKeyRegistered", false), true);
    EXPECT_NE(saved.value("folder", ""), folder.string());
    bool cluckFound = false;
    for (const Json& candidate : saved.at("candidates")) {
        if (candidate.value("sound", "") != "cluck" || candidate.value("file", "").empty()) continue;
        cluckFound = true;
        EXPECT_TRUE(candidate.value("summary", "").starts_with("Not listening for cluck")) << candidate.dump();
    }
    EXPECT_TRUE(cluckFound) << saved.dump();

    // Two steps: a token commits once, given in lower case; a discarded token is gone.
    Json prepared = test::askPastRecovery(client, {{"cmd", "missed-prepare"}});
    ASSERT_EQ(prepared.value("ok", false), true) << prepared.dump();
    EXPECT_EQ(prepared.at("seconds"), lookbackSeconds);
    EXPECT_TRUE(prepared.at("horseCalls").is_array());
    const std::string token = prepared.at("token").get<std::string>();
    EXPECT_EQ(Uuid::parse(token).value().uuidString(), token) << "canonical upper case";
    const Json committed = test::askPastRecovery(client, {{"cmd", "missed-commit"}, {"token", text::asciiLowercased(token)}});
    EXPECT_EQ(committed.value("ok", false), true) << committed.dump();
    EXPECT_EQ(committed.value("hotKey", false), true);
    EXPECT_NE(committed.value("folder", ""), folder.string());
    EXPECT_NE(committed.value("folder", ""), saved.value("folder", ""));
    EXPECT_EQ(test::askPastRecovery(client, {{"cmd", "missed-commit"}, {"token", token}}), failure(MissedCallCommands::notCommitted));

    const Json again = test::askPastRecovery(client, {{"cmd", "missed-prepare"}});
    ASSERT_EQ(again.value("ok", false), true) << again.dump();
    EXPECT_EQ(test::askPastRecovery(client, {{"cmd", "missed-discard"}, {"token", again.at("token")}}), (Json{{"ok", true}}));
    EXPECT_EQ(test::askPastRecovery(client, {{"cmd", "missed-discard"}, {"token", again.at("token")}}),
              failure(MissedCallCommands::unknownToken));
    EXPECT_EQ(test::askPastRecovery(client, {{"cmd", "missed-commit"}, {"token", again.at("token")}}),
              failure(MissedCallCommands::notCommitted));
    microphone.request_stop();
    microphone.join();
    road.quit();
}

}  // namespace
}  // namespace missed_call_program_tests
}  // namespace burlix
