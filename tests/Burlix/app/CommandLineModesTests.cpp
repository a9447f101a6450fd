#include "Burlix/app/CommandLineModes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Burlix/settings/SettingsSnapshotCommand.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace command_line_modes_tests {
namespace {

// A chain whose modes record that they were asked and answer with a fixed result.
struct RecordingChain {
    std::vector<std::string> asked;
    std::vector<CommandLineMode> modes;

    explicit RecordingChain(const std::vector<std::pair<std::string_view, ModeResult>>& answers) {
        for (const auto& [name, answer] : answers) {
            modes.push_back({name, [this, modeName = name, result = answer](const ModeArguments&) {
                                 asked.emplace_back(modeName);
                                 return result;
                             }});
        }
    }
};

TEST(CommandLineModeChain, FirstAnsweringModeEndsTheChain) {
    struct Case {
        std::vector<std::pair<std::string_view, ModeResult>> answers;
        ModeResult expected;
        std::vector<std::string> asked;
    };
    const std::vector<Case> cases{
        {{{"a", std::nullopt}, {"b", 0}, {"c", 5}}, 0, {"a", "b"}},
        {{{"a", 2}, {"b", 0}}, 2, {"a"}},
        {{{"a", std::nullopt}, {"b", std::nullopt}}, std::nullopt, {"a", "b"}},
        {{{"a", std::nullopt}, {"b", -1}}, -1, {"a", "b"}},
        {{}, std::nullopt, {}},
    };
    for (const auto& testCase : cases) {
        RecordingChain chain(testCase.answers);
        EXPECT_EQ(runCommandLineModes(chain.modes, {"--x"}), testCase.expected);
        EXPECT_EQ(chain.asked, testCase.asked);
    }
}

TEST(CommandLineModeChain, ModesWithoutARunnerDeclineAndEveryModeSeesTheSameArguments) {
    std::vector<ModeArguments> seen;
    const auto record = [&seen](const ModeArguments& arguments) -> ModeResult {
        seen.push_back(arguments);
        return std::nullopt;
    };
    const std::vector<CommandLineMode> modes{{"first", record}, {"not built", {}}, {"last", record}};
    const ModeArguments arguments{"--dump-frames", "-clip name.flac", "b"};
    EXPECT_EQ(runCommandLineModes(modes, arguments), std::nullopt);
    EXPECT_EQ(seen, (std::vector<ModeArguments>{arguments, arguments}));
}

TEST(CommandLineModeChain, StandardChainAsksThePrivacyVersionBeforeTheFrameDump) {
    // The frame dump would take "--replay-privacy-version --help" for two clip paths and fail on
    // them; the version query must win because it is asked first.
    testing::internal::CaptureStdout();
    const auto status = runCommandLineModes(standardCommandLineModes(),
                                            ModeArguments{"--dump-frames", "--replay-privacy-version", "--help"});
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(printed, "burlix-replay-privacy-v1\n");
}

TEST(CommandLineModeChain, StandardChainDeclinesArgumentsNoModeKnows) {
    const auto modes = standardCommandLineModes();
    for (const ModeArguments& arguments :
         {ModeArguments{}, ModeArguments{"--no-such-mode"}, ModeArguments{"x", "--replay-privacy-version"}}) {
        EXPECT_EQ(runCommandLineModes(modes, arguments), std::nullopt);
    }
}

TEST(BurlixMain, OffMainThreadRunsTheBodyOnAnotherThreadAndReturnsItsResult) {
    const auto caller = std::this_thread::get_id();
    std::thread::id bodyThread;
    const ModeResult result = BurlixMain::offMainThread([&]() -> ModeResult {
        bodyThread = std::this_thread::get_id();
        return 7;
    });
    EXPECT_EQ(result, 7);
    EXPECT_NE(bodyThread, caller);
    EXPECT_EQ(BurlixMain::offMainThread([] { return std::string("done"); }), "done");
}

TEST(BurlixMain, StatusComesFromTheAnsweringModeAndIsOneWithoutApplication) {
    RecordingChain answering({{"a", std::nullopt}, {"b", 3}});
    EXPECT_EQ(BurlixMain::run({"--b"}, answering.modes), 3);
    RecordingChain declining({{"a", std::nullopt}});
    EXPECT_EQ(BurlixMain::run({}, declining.modes), 1);
}

// Every option the help names is a mode of the program's chain: none of them falls through to
// start the application. Each is asked with a file that does not exist, so none does real work.
// (The sound classifier's option waits for clip transcription.)
TEST(CommandLineModeChain, EveryOptionTheHelpNamesIsAnswered) {
    const std::string usage = SettingsSnapshotCommand::usage();
    std::vector<std::string> options;
    for (std::size_t at = usage.find("  --"); at != std::string::npos; at = usage.find("  --", at + 1)) {
        const std::size_t end = usage.find_first_of(" \n", at + 2);
        options.push_back(usage.substr(at + 2, end - at - 2));
    }
    ASSERT_GE(options.size(), 7u) << usage;
    const auto modes = standardCommandLineModes();
    const std::string missing = (test::TempDir("modes").path() / "missing.flac").string();
    for (const std::string& option : options) {
        if (option == "--classify-clips") continue;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // The trim of a copied folder is asked before the chain (it must refuse the live folder
        // first), and the privacy version answers only when asked alone.
        const ModeResult answered =
            option == "--trim-horse-copy"          ? BurlixMain::trimHorseCopy({option, missing}, missing)
            : option == "--replay-privacy-version" ? runCommandLineModes(modes, {option})
                                                   : runCommandLineModes(modes, {option, missing});
        (void)testing::internal::GetCapturedStdout();
        (void)testing::internal::GetCapturedStderr();
        EXPECT_TRUE(answered.has_value()) << option;
    }
}

}  // namespace
}  // namespace command_line_modes_tests
}  // namespace burlix

namespace burlix {
namespace command_line_modes_tests {
namespace {

TEST(TrimHorseCopy, RefusesTheLiveClipFolderAnythingInsideItAndAnyFolderHoldingIt) {
    test::TempDir temp("trim");
    const auto live = temp.path() / "home/Documents/Roviro Clips";
    std::filesystem::create_directories(live / "Pop");
    std::filesystem::create_directories(temp.path() / "copy");
    std::filesystem::create_directories(temp.path() / "Roviro Clips copy");
    std::filesystem::create_directory_symlink(live, temp.path() / "link to live");
    std::filesystem::create_directory_symlink(temp.path() / "home", temp.path() / "link to home");

    struct Case {
        std::string folder;
        std::string_view extra;
        int status;
        std::string_view out;
    };
    const std::string root = temp.path().string();
    const std::vector<Case> cases{
        {live.string(), "", 2, "refusing the live clip folder\n"},
        {live.string() + "/", "--apply", 2, "refusing the live clip folder\n"},
        {root + "/home/Documents/./Pop/../Roviro Clips", "", 2, "refusing the live clip folder\n"},
        {root + "/link to live", "--apply", 2, "refusing the live clip folder\n"},
        {root + "/link to live/Pop", "", 2, "refusing the live clip folder\n"},
        {root + "/link to home/Documents", "", 2, "refusing the live clip folder\n"},
        {root + "/home", "--apply", 2, "refusing the live clip folder\n"},
        {"/", "", 2, "refusing the live clip folder\n"},
        // Names that merely start alike are other folders: trimmed (here: nothing to trim). The
        // pass's duration depends on the machine's load, so only its form is compared.
        {root + "/Roviro Clips copy", "", 0, "clips=0 alreadyTrimmed=0 held=0  seconds=S\n"},
        {root + "/copy", "--apply", 0, "applied=0 clips=0 alreadyTrimmed=0 held=0  seconds=S\n"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.folder);
        ModeArguments arguments{"--trim-horse-copy", testCase.folder};
        if (!testCase.extra.empty()) arguments.emplace_back(testCase.extra);
        testing::internal::CaptureStdout();
        const auto status = BurlixMain::trimHorseCopy(arguments, live);
        static const std::regex seconds{"seconds=[0-9]+\\.[0-9]{2}"};
        EXPECT_EQ(std::regex_replace(testing::internal::GetCapturedStdout(), seconds, "seconds=S"), testCase.out);
        EXPECT_EQ(status, testCase.status);
    }
}

TEST(TrimHorseCopy, AnswersOnlyAsTheFirstArgumentAndChecksItsForm) {
    const std::filesystem::path live = "/nonexistent/Documents/Roviro Clips";
    EXPECT_EQ(BurlixMain::trimHorseCopy({}, live), std::nullopt);
    EXPECT_EQ(BurlixMain::trimHorseCopy({"x", "--trim-horse-copy", "/tmp"}, live), std::nullopt);
    for (const ModeArguments& arguments :
         {ModeArguments{"--trim-horse-copy"}, ModeArguments{"--trim-horse-copy", "/a", "--apply", "x"},
          ModeArguments{"--trim-horse-copy", "/a", "--APPLY"}}) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(BurlixMain::trimHorseCopy(arguments, live), 2);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "usage: --trim-horse-copy FOLDER [--apply]\n");
    }
}

}  // namespace
}  // namespace command_line_modes_tests
}  // namespace burlix
