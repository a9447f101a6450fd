// The offline replay modes against files made to hurt them: clips whose headers claim hours of
// audio, FIFOs in the place of clips and settings, settings the reader cannot decode. A mode ends
// normally, reports each bad clip in one line, and leaves the user's settings as they were.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Burlix/app/CommandLineModes.h"
#include "tests/Burlix/app/ProgramRun.h"
#include "tests/Burlix/app/ReplayModeTestSupport.h"
#include "tests/support/CheckoutPaths.h"
#include "tests/support/HelperProcess.h"
#include "tests/support/HostileClips.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace hostile_input_tests {
namespace {

// Runs the program's mode chain on the arguments after the first two (the files that take its
// standard output and standard error) under an address-space limit; exits with the chain's status.
const bool limitedModeRegistered = test::HelperProcess::add("replay-mode-limited", [](const std::vector<std::string>& arguments) {
    if (arguments.size() < 2) return 2;
    for (int target : {STDOUT_FILENO, STDERR_FILENO}) {
        const auto& path = arguments[target == STDOUT_FILENO ? 0 : 1];
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || ::dup2(fd, target) < 0) return 2;
        ::close(fd);
    }
    if (!test::HelperProcess::limitAddressSpace(512ULL << 20)) return 2;
    const ModeArguments modeArguments(arguments.begin() + 2, arguments.end());
    const auto modes = standardCommandLineModes();
    return BurlixMain::run(modeArguments, modes);
});

TEST(HostileClips, EachIsOneReadFailureLineUnderAnAddressSpaceLimit) {
    test::TempDir dir("hostile-clips");
    // 42 bytes that claim an hour at 384 kHz on eight channels.
    test::writeFile(dir / "claims-an-hour.flac", test::flacHeaderOnly(384'000, 8, 24, 3600ULL * 384'000 - 1));
    ASSERT_EQ(::mkfifo((dir / "fifo.flac").c_str(), 0600), 0);
    test::writeFile(dir / "one-hertz.wav", test::pcmWave(1, 1, 6'000));
    test::writeClip(dir / "good.flac", test::burstClip(0.1, 0.03, 0.05));
    const std::vector<std::string> clips = {(dir / "claims-an-hour.flac").string(), (dir / "fifo.flac").string(),
                                            (dir / "one-hertz.wav").string(), (dir / "good.flac").string()};

    for (const std::string mode : {"--dump-frames", "--explain-pops"}) {
        SCOPED_TRACE(mode);
        std::vector<std::string> arguments = {(dir / "out").string(), (dir / "err").string(), mode};
        arguments.insert(arguments.end(), clips.begin(), clips.end());
        test::HelperProcess helper("replay-mode-limited", arguments);
        ASSERT_TRUE(helper.started());
        ASSERT_EQ(helper.wait(), 0) << test::readFile(dir / "err");

        const auto errors = test::lines(test::readFile(dir / "err"));
        ASSERT_EQ(errors.size(), 3u) << test::readFile(dir / "err");
        for (std::size_t index = 0; index < errors.size(); ++index) {
            EXPECT_TRUE(errors[index].starts_with("#" + std::to_string(index + 1) + " ")) << errors[index];
            EXPECT_TRUE(errors[index].ends_with(": couldn't read clip")) << errors[index];
        }
        const std::string goodClip = mode == "--dump-frames" ? "\"argumentIndex\":4" : "#4 ";
        EXPECT_NE(test::readFile(dir / "out").find(goodClip), std::string::npos) << "the good clip is replayed";
    }
}

std::vector<std::string> homeVariables(const std::filesystem::path& home) {
    return {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / ".config").string(),
            "XDG_DATA_HOME=" + (home / ".local/share").string(), "XDG_DOCUMENTS_DIR=" + (home / "Documents").string()};
}

std::vector<std::string> namesIn(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::ranges::sort(names);
    return names;
}

TEST(HostileSettings, ReplayModesLeaveUnreadableSettingsByteForByte) {
    std::string deep = "{\"speechGate\":\"off\",\"deep\":";
    deep += std::string(100'000, '[') + std::string(100'000, ']') + "}";
    struct Case {
        const char* name;
        std::string contents;
    };
    const Case cases[] = {
        {"a value no reader knows", R"({"speechGate":"off","future":{"$date":"2026-01-01"}})"},
        {"an empty file", ""},
        {"deep nesting", deep},
        {"not JSON", "speechGate = off\n"},
    };
    // A tenth of a second is clip enough: the settings are what is on trial.
    test::TempDir clips("hostile-settings-clip");
    const auto clip = clips / "burst.flac";
    test::writeClip(clip, test::burstClip(0.1, 0.03, 0.05));
    for (const auto& c : cases) {
        for (const std::string mode : {"--dump-frames", "--explain-pops"}) {
            SCOPED_TRACE(std::string(c.name) + " " + mode);
            test::TempDir scratch("hostile-settings");
            const auto config = scratch / "home" / ".config" / "burlix";
            std::filesystem::create_directories(config);
            test::writeFile(config / "defaults.json", c.contents);

            const auto outcome =
                test::runProgram({mode, clip.string()}, scratch.path(), homeVariables(scratch / "home"));
            EXPECT_EQ(outcome.status, 0) << outcome.err;
            EXPECT_EQ(test::readFile(config / "defaults.json"), c.contents);
            EXPECT_EQ(namesIn(config), std::vector<std::string>{"defaults.json"}) << "no lock, no file moved aside";
        }
    }
}

TEST(HostileSettings, ASettingsFifoIsNotWaitedOn) {
    test::TempDir scratch("hostile-settings");
    const auto config = scratch / "home" / ".config" / "burlix";
    std::filesystem::create_directories(config);
    ASSERT_EQ(::mkfifo((config / "defaults.json").c_str(), 0600), 0);
    const auto clip = test::sourceFolder() / "samples" / "pop.flac";
    const auto outcome = test::runProgram({"--dump-frames", clip.string()}, scratch.path(), homeVariables(scratch / "home"));
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(test::lines(outcome.out).size(), 1u) << outcome.out;
    struct stat status {};
    ASSERT_EQ(::lstat((config / "defaults.json").c_str(), &status), 0);
    EXPECT_TRUE(S_ISFIFO(status.st_mode));
    EXPECT_EQ(namesIn(config), std::vector<std::string>{"defaults.json"});
}

}  // namespace
}  // namespace hostile_input_tests
}  // namespace burlix
