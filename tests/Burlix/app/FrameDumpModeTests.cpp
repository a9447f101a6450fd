#include "Burlix/app/FrameDumpMode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "Burlix/app/ReplayPrivacy.h"
#include "Platform/UserDefaults.h"
#include "tests/Burlix/app/ReplayModeTestSupport.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace frame_dump_mode_tests {
namespace {

using test::CapturedStreams;

class FrameDumpTest : public ::testing::Test {
protected:
    void SetUp() override { test::installConstantModel("fixture", test::fixtureLabels, test::fixtureScores); }

    test::ModeRun run(const std::vector<std::string>& arguments) {
        return test::runMode([](auto&&... a) { return FrameDump::run(a...); }, arguments, defaults);
    }
    std::vector<nlohmann::json> jsonLines(const std::string& out) {
        std::vector<nlohmann::json> parsed;
        for (const auto& line : test::lines(out)) parsed.push_back(nlohmann::json::parse(line));
        return parsed;
    }

    UserDefaults defaults;  // in memory: nothing saved
    test::TempDir folder{"frame-dump"};
};

TEST_F(FrameDumpTest, ArgumentsEndTheModeAsTheirOptionsSay) {
    const auto clip = (folder / "clip.flac").string();
    test::writeClip(clip, test::burstClip(0.1, 0.02, 0.04));
    const std::string usage = std::string(FrameDump::usageLine) + "\n" + std::string(FrameDump::legendLine) + "\n";
    const std::string gateMessage = std::string(FrameDump::gateOffsetMessage) + "\n";
    struct Case {
        std::vector<std::string> arguments;
        std::optional<std::int32_t> status;
        std::string out;
        std::string err;
    };
    const std::vector<Case> cases{
        {{}, std::nullopt, "", ""},
        {{"--explain-pops", "--dump-frames"}, std::nullopt, "", ""},
        {{"--dump-frames", "-h"}, 0, usage, ""},
        {{"--dump-frames", clip, "--help", "other.flac"}, 0, usage, ""},
        {{"--dump-frames", "-g", "Mic=41", "-h"}, 1, "", gateMessage},
        {{"--dump-frames", "-h", "-g", "Mic=41"}, 0, usage, ""},
        {{"--dump-frames", "-g", "Mic=-41", clip}, 1, "", gateMessage},
        {{"--dump-frames", "--gate-offset-db", "=3", clip}, 1, "", gateMessage},
        {{"--dump-frames", "-g", "Mic", clip}, 1, "", gateMessage},
        {{"--dump-frames", "-g", "Mic=inf", clip}, 1, "", gateMessage},
        {{"--dump-frames", clip, "-g"}, 1, "", gateMessage},
        {{"--dump-frames", "-m", "shadow", clip}, 1, "No shadow model.\n", ""},
        {{"--dump-frames", "-m", "no-such-model", clip}, 1, "Couldn't load library model.\n", ""},
        {{"--dump-frames", "-m", "library:", clip}, 1, "", ""},
        // No file at all is no error.
        {{"--dump-frames", "-m", "library:fixture"}, 0, "", ""},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(::testing::PrintToString(testCase.arguments));
        const auto result = run(testCase.arguments);
        EXPECT_EQ(result.status, testCase.status);
        EXPECT_EQ(result.out, testCase.out);
        EXPECT_EQ(result.err, testCase.err);
    }
}

TEST_F(FrameDumpTest, PrintsOneLineOfFramesPerClipAndPhase) {
    const auto clip = folder / "clip.flac";
    test::writeClip(clip, test::burstClip(0.1, 0.03, 0.05));
    const auto result = run({"--dump-frames", "--model", "library:fixture", "-n", "2", "-r", clip.string()});
    ASSERT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    const auto parsed = jsonLines(result.out);
    ASSERT_EQ(parsed.size(), 2u);

    const ReplayClipIdentity identity(clip, 1);
    for (int phase = 0; phase < 2; ++phase) {
        const auto& line = parsed[static_cast<std::size_t>(phase)];
        SCOPED_TRACE(phase);
        EXPECT_EQ(line["file"], identity.clipID);
        EXPECT_EQ(line["argumentIndex"], 1);
        EXPECT_EQ(line["phase"], phase);
        EXPECT_EQ(line["model"], test::libraryTitle("fixture"));
        EXPECT_EQ(line["labels"], nlohmann::json({"silence", "background", "speech", "pop", "label#5"}));
        EXPECT_EQ(line["powerScale"], 1.0);
        EXPECT_EQ(line["roomRelativeDip"], true);
        EXPECT_EQ(line.size(), 8u);
        // 1600 samples: windows at 0, 240, … while 480 fit; the second phase drops 30 samples
        // (an eighth of the hop), not 120, and its frames lie 30 samples later.
        const auto& frames = line["frames"];
        ASSERT_EQ(frames.size(), 5u);
        // The burst from sample 480 to 800 misses the first window of the first phase (0 to 480)
        // and reaches 30 samples into that of the second (30 to 510): RMS √(30 × 0.09 / 480).
        EXPECT_NEAR(frames[0][1].get<double>(), phase == 0 ? 0.0 : std::sqrt(30 * 0.09 / 480) * 32768, 0.01);
        const double drop = phase * 30;
        for (std::size_t k = 0; k < frames.size(); ++k) {
            const auto& frame = frames[k];
            ASSERT_EQ(frame.size(), 2u + test::fixtureLabels.size());
            EXPECT_DOUBLE_EQ(frame[0].get<double>(), (static_cast<double>(k) * 240 + 240 + drop) / 16000);
            // Scores are the model's 32-bit values widened, not rounded to short text.
            EXPECT_EQ(frame[2 + 3].get<double>(), static_cast<double>(static_cast<float>(frame[2 + 3].get<double>())));
            EXPECT_NEAR(frame[2 + 3].get<double>(), 0.99, 1e-6);
        }
        EXPECT_GT(frames[1][1].get<double>(), 1000.0);
    }
}

TEST_F(FrameDumpTest, PhaseCountsOutsideOneToEightAreClamped) {
    const auto clip = folder / "clip.flac";
    test::writeClip(clip, test::burstClip(0.05, 0.0, 0.01));
    struct Case {
        std::vector<std::string> options;
        std::size_t lines;
    };
    const std::vector<Case> cases{
        {{}, 1},          {{"-n", "0"}, 1},    {{"-n", "-3"}, 1},  {{"--phases", "12"}, 8}, {{"-n", "8"}, 8},
        {{"-n", "2.5"}, 1}, {{"-n", "three"}, 1}, {{"-n", "3"}, 3}, {{"-n", "99999999999999999999999"}, 1},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(::testing::PrintToString(testCase.options));
        std::vector<std::string> arguments{"--dump-frames", "-m", "library:fixture"};
        arguments.insert(arguments.end(), testCase.options.begin(), testCase.options.end());
        arguments.push_back(clip.string());
        const auto result = run(arguments);
        ASSERT_EQ(result.status, 0);
        const auto parsed = jsonLines(result.out);
        ASSERT_EQ(parsed.size(), testCase.lines);
        for (std::size_t phase = 0; phase < parsed.size(); ++phase) EXPECT_EQ(parsed[phase]["phase"], phase);
    }
    // "-n" as the last argument is a missing value: one phase.
    EXPECT_EQ(jsonLines(run({"--dump-frames", "-m", "library:fixture", clip.string(), "-n"}).out).size(), 1u);
}

TEST_F(FrameDumpTest, BadClipsAreReportedByIdentityAndNeverByName) {
    // Paths a shell would trip over: spaces, non-ASCII letters, a leading "-".
    const auto good = folder / "-first clip ünï.flac";
    test::writeClip(good, test::burstClip(0.1, 0.03, 0.05));
    const auto stereo = folder / "stereo clip.flac";
    std::vector<float> interleaved;
    for (float sample : test::burstClip(0.1, 0.03, 0.05)) {
        interleaved.push_back(sample);
        interleaved.push_back(0.9f);  // a second channel that must not count
    }
    test::writeClip(stereo, interleaved, 16000, AudioFile::Format::flac24, 2);
    const auto wave = folder / "not flac.wav";
    test::writeClip(wave, test::burstClip(0.1, 0.03, 0.05), 16000, AudioFile::Format::wav24);
    const auto shortClip = folder / "short.flac";
    test::writeClip(shortClip, std::vector<float>(479, 0.1f));
    const auto exactWindow = folder / "window.flac";
    test::writeClip(exactWindow, std::vector<float>(480, 0.1f));
    const auto empty = folder / "empty.flac";
    test::writeFile(empty, "");
    const auto text = folder / "notes.flac";
    test::writeFile(text, "not audio at all\n");
    const auto missing = folder / "missing.flac";

    const std::vector<std::filesystem::path> files{good, stereo, wave, shortClip, exactWindow, empty, text, missing};
    std::vector<std::string> arguments{"--dump-frames", "-m", "library:fixture"};
    for (const auto& file : files) arguments.push_back(file.string());
    const auto result = run(arguments);
    EXPECT_EQ(result.status, 0);

    std::string expectedErr;
    for (int index : {6, 7, 8}) {
        expectedErr += ReplayClipIdentity(files[static_cast<std::size_t>(index - 1)], index).readFailureLine();
    }
    EXPECT_EQ(result.err, expectedErr);

    const auto parsed = jsonLines(result.out);
    ASSERT_EQ(parsed.size(), 5u);
    for (std::size_t i = 0; i < parsed.size(); ++i) {
        EXPECT_EQ(parsed[i]["argumentIndex"], i + 1);
        EXPECT_EQ(parsed[i]["file"], ReplayClipIdentity(files[i], static_cast<int>(i + 1)).clipID);
    }
    // The stereo clip is read through its first channel only, and a WAVE file is read as well.
    EXPECT_EQ(parsed[1]["frames"], parsed[0]["frames"]);
    EXPECT_EQ(parsed[2]["frames"], parsed[0]["frames"]);
    // 479 samples hold no window; 480 hold exactly one, centred at 240 samples.
    EXPECT_EQ(parsed[3]["frames"], nlohmann::json::array());
    ASSERT_EQ(parsed[4]["frames"].size(), 1u);
    EXPECT_DOUBLE_EQ(parsed[4]["frames"][0][0].get<double>(), 240.0 / 16000);

    for (const auto& output : {result.out, result.err}) {
        EXPECT_EQ(output.find(folder.path().string()), std::string::npos);
        for (const auto& file : files) EXPECT_EQ(output.find(file.filename().string()), std::string::npos);
        EXPECT_EQ(output.find("Odd Label"), std::string::npos);
    }
}

TEST_F(FrameDumpTest, ReadsTheLiveModelAndDipFromTheDefaultsWithoutWritingThem) {
    const auto clip = folder / "clip.flac";
    test::writeClip(clip, test::burstClip(0.05, 0.0, 0.01));
    ASSERT_TRUE(defaults.set("roomRelativeDip", true).has_value());
    ASSERT_TRUE(defaults.set("shadowModel", std::string("library:fixture")).has_value());
    const auto before = defaults.persistentDomain();

    auto result = run({"--dump-frames", "-m", "shadow", clip.string()});
    ASSERT_EQ(result.status, 0) << result.out;
    auto parsed = jsonLines(result.out);
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_EQ(parsed[0]["model"], test::libraryTitle("fixture"));
    EXPECT_EQ(parsed[0]["roomRelativeDip"], true);

    result = run({"--dump-frames", "--no-room-relative-dip", "-m", "library:fixture", clip.string(), "--model"});
    ASSERT_EQ(result.status, 0) << result.out;
    parsed = jsonLines(result.out);
    ASSERT_EQ(parsed.size(), 1u);
    // "--model" without a value falls back to the live model, here the standard one.
    EXPECT_EQ(parsed[0]["model"], "live: " + ModelChoice::title(RoviroModelChoice::standard));
    EXPECT_EQ(parsed[0]["roomRelativeDip"], false);
    EXPECT_EQ(defaults.persistentDomain(), before);
}

}  // namespace
}  // namespace frame_dump_mode_tests
}  // namespace burlix
