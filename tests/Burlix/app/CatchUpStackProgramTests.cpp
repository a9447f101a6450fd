// The catch-up stack through the running program on a private display and sound server: a counted
// cluck offers a card in the corner, the card's window never takes the focus, a click on its ✕
// becomes a false-positive verdict in the verdict log and a Red tag on the clip while the saved
// stack empties, and a second card's "skip" logs a line without a verdict.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "BurlixCore/clips/CaptureLayout.h"
#include "Platform/Process.h"
#include "tests/Burlix/app/ListeningProgram.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace catch_up_stack_program_tests {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// What an X tool printed, trimmed; none when it failed.
std::optional<std::string> xOutput(const test::ListeningProgram& road, std::vector<std::string> arguments) {
    Process::Options options;
    options.executable = "/usr/bin/xdotool";
    options.arguments = std::move(arguments);
    options.environment = road.display.environment();
    options.timeLimitSeconds = 10;
    options.outputLimit = 64 * 1024;
    const auto ran = Process::run(options);
    if (!ran || !ran->succeeded()) return std::nullopt;
    std::string text = ran->output;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// Polls `check` for up to `seconds`.
bool within(double seconds, const std::function<bool()>& check) {
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::int64_t(seconds * 1000));
         std::chrono::steady_clock::now() < deadline;) {
        if (check()) return true;
    }
    return check();
}

// The cluck counts (pressing Return) and offers its cards; asked again while the launch
// recovery answers "Recovery in progress".
bool countCluck(test::ControlClient& client) {
    const Json set = {{"enabled", true}, {"action", "enter"}, {"confidence", 0.5}, {"power", 0}, {"cards", true}};
    return within(30, [&] {
        const auto line = client.request(Json{{"cmd", "sound"}, {"sound", "cluck"}, {"set", set}}.dump());
        const Json answer = line ? Json::parse(*line, nullptr, false) : Json();
        return answer.is_object() && answer.value("ok", false);
    });
}

std::vector<Json> jsonLines(const fs::path& file) {
    std::vector<Json> lines;
    std::error_code error;
    if (!fs::exists(file, error)) return lines;
    std::istringstream text(test::readFile(file));
    for (std::string line; std::getline(text, line);) {
        if (!line.empty()) lines.push_back(Json::parse(line, nullptr, false));
    }
    return lines;
}

TEST(CatchUpStackProgram, AClickOnTheCardsCrossRecordsAFalsePositiveAndEmptiesTheStack) {
    test::ListeningProgram road("stack-cross");
    if (!road.skip.empty()) GTEST_SKIP() << road.skip;
    ASSERT_NO_FATAL_FAILURE(road.listen());
    ASSERT_TRUE(countCluck(*road.client));

    std::vector<float> audio(8'000, 0.0f);
    const auto cluck = test::fixtureSamples("cluck.f32");
    ASSERT_FALSE(cluck.empty());
    audio.insert(audio.end(), cluck.begin(), cluck.end());
    audio.insert(audio.end(), 16'000 * 4, 0.0f);
    // The cluck is fed again only when it was not counted and the program dropped audio.
    const test::ListeningProgram::SoundFeed cluckFeed{[&road, &audio](std::stop_token) { road.server->feed(audio); },
                                                      0.5, (8'000.0 + double(cluck.size())) / 16'000};
    const auto feedCluck = [&road, &cluckFeed] {
        // Counting waits for the main actor, which a loaded machine can keep from it for half a minute.
        return road.feedUntilHeard(cluckFeed, [&road] { return road.window->nextKeyEvent(0.25).has_value(); },
                                   std::chrono::seconds(60));
    };
    test::FedSound fed = feedCluck();
    ASSERT_TRUE(fed.heard) << "the cluck was never counted\n" << fed.drops << road.program->err();

    std::string card;
    ASSERT_TRUE(within(30, [&] {
        card = xOutput(road, {"search", "--onlyvisible", "--name", "Catch-up cards"}).value_or("");
        return !card.empty();
    })) << "no card window among " << xOutput(road, {"search", "--name", "."}).value_or("none") << "\n"
        << test::filesUnder(road.home.path() / ".local/share/Burlix") << road.program->err();
    card = card.substr(0, card.find('\n'));
    EXPECT_NE(xOutput(road, {"getwindowfocus"}).value_or(""), card) << "the card took the focus";

    // A cluck's card offers ✓, ? and ✕: ✓ and ✕ take the first two slots on the left (? stands
    // apart at the right), so ✕ is centred at (73, 115) on the card, which is the whole window of a
    // lone card (no edges above it).
    ASSERT_TRUE(test::run("/usr/bin/xdotool", {"mousemove", "--window", card, "73", "115", "click", "1"},
                          road.display.environment()));
    const fs::path data = road.home.path() / ".local/share/Burlix";
    EXPECT_TRUE(within(30, [&] {
        for (const Json& line : jsonLines(data / "verdicts.jsonl")) {
            if (line.value("sound", "") == "cluck" && line.value("given", "") == "false_positive") return true;
        }
        return false;
    })) << test::readFile(data / "Journal/intents.ndjson") << "\n"
        << test::readFile(data / "catch-up-stack.json") << "\n"
        << test::filesUnder(road.home.path() / "Documents") << road.program->err();
    EXPECT_TRUE(within(30, [&] {
        return test::run("/usr/bin/jq", {"-e", ".items | length == 0", (data / "catch-up-stack.json").string()},
                         Process::currentEnvironment());
    })) << test::filesUnder(data);
    // The clip wears the verdict's tag, Red (6), as the outside tools read it, and its sidecar
    // names the journal intent that carried the verdict.
    std::vector<fs::path> clucks;
    for (const fs::path& clip : test::clipsUnder(road.home.path() / "Documents/Roviro Clips")) {
        if (clip.filename().string().find("cluck") != std::string::npos) clucks.push_back(clip);
    }
    ASSERT_EQ(clucks.size(), 1u) << test::filesUnder(road.home.path() / "Documents");
    EXPECT_TRUE(within(30, [&] {
        return test::run("/bin/sh",
                         {"-c", "getfattr --absolute-names --only-values -n 'user.com.apple.metadata:_kMDItemUserTags' '" +
                                    clucks[0].string() + "' | plistutil -i - -f xml | tr -d '\\n' | grep -q '<string>Red6</string>'"},
                         Process::currentEnvironment());
    })) << "the clip has no Red tag";
    EXPECT_TRUE(test::run("/usr/bin/jq", {"-e", ".journalVerdictIntents | length >= 1", CaptureLayout::metadataURL(clucks[0]).string()},
                          Process::currentEnvironment()))
        << test::readFile(CaptureLayout::metadataURL(clucks[0]));

    // A second cluck's card is skipped with the "skip" word at the card's top right: a verdict-log
    // line without a verdict.
    fed.feeder.join();  // the microphone is one stream: the first cluck's silence ends first
    fed = feedCluck();
    ASSERT_TRUE(fed.heard) << fed.drops << road.program->err();
    ASSERT_TRUE(within(30, [&] {
        card = xOutput(road, {"search", "--onlyvisible", "--name", "Catch-up cards"}).value_or("");
        return !card.empty();
    })) << road.program->err();
    card = card.substr(0, card.find('\n'));
    ASSERT_TRUE(test::run("/usr/bin/xdotool", {"mousemove", "--window", card, "253", "20", "click", "1"},
                          road.display.environment()));
    EXPECT_TRUE(within(30, [&] {
        for (const Json& line : jsonLines(data / "verdicts.jsonl")) {
            if (line.value("sound", "") == "cluck" && !line.contains("given")) return true;
        }
        return false;
    })) << test::readFile(data / "verdicts.jsonl");
    road.quit();
}

}  // namespace
}  // namespace catch_up_stack_program_tests
}  // namespace burlix
