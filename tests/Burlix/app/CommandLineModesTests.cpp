#include "Burlix/app/CommandLineModes.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace burlix {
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

}  // namespace
}  // namespace burlix
