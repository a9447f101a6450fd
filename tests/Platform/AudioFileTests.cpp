#include "Platform/AudioFile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "tests/support/HelperProcess.h"
#include "tests/support/HostileClips.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace audio_file_tests {
namespace {

using Kind = AudioFileError::Kind;

TEST(AudioFileConversion, OneRuleBothWays) {
    struct Case {
        float sample;
        std::int32_t value;
    };
    const Case cases[] = {
        {0.0f, 0},
        {1.0f, 8'388'607},          // clamped: +1 is one step beyond the 24-bit range
        {-1.0f, -8'388'608},
        {2.5f, 8'388'607},
        {-7.0f, -8'388'608},
        {0.5f / 8'388'608.0f, 1},   // a half step rounds away from zero
        {-0.5f / 8'388'608.0f, -1},
        {std::nanf(""), 0},
        {INFINITY, 8'388'607},
    };
    for (const auto& c : cases) EXPECT_EQ(AudioFile::floatTo24Bit(c.sample), c.value) << c.sample;
    EXPECT_EQ(AudioFile::float24BitToFloat(-8'388'608), -1.0f);
    EXPECT_EQ(AudioFile::float24BitToFloat(1), 1.0f / 8'388'608.0f);
}

// Every 24-bit value written comes back as value ÷ 8,388,608 exactly, through FLAC and WAVE.
TEST(AudioFile, RoundTripsTwentyFourBitValuesExactly) {
    test::TempDir dir("audio");
    std::vector<std::int32_t> values = {0, 1, -1, 8'388'607, -8'388'608, 12'345, -4'000'000, 3};
    std::vector<float> samples;
    for (auto v : values) samples.push_back(AudioFile::float24BitToFloat(v));
    for (auto format : {AudioFile::Format::flac24, AudioFile::Format::wav24}) {
        auto path = dir / (format == AudioFile::Format::flac24 ? "a b ü.flac" : "-lead.wav");
        ASSERT_TRUE(AudioFile::write(path, samples, 44'100, 1, format));
        auto contents = AudioFile::read(path);
        ASSERT_TRUE(contents) << contents.error().message;
        EXPECT_EQ(contents->sampleRate, 44'100);
        EXPECT_EQ(contents->channels, 1);
        EXPECT_EQ(contents->frames, static_cast<std::int64_t>(values.size()));
        for (std::size_t i = 0; i < values.size(); ++i)
            EXPECT_EQ(contents->samples[i], static_cast<float>(values[i]) / 8'388'608.0f) << i;
    }
}

TEST(AudioFile, SixteenBitFilesAndChannels) {
    test::TempDir dir("audio");
    // Stereo 16-bit: left 0.5, right −0.25 (both exact in 16 bits).
    std::vector<float> interleaved = {0.5f, -0.25f, 0.5f, -0.25f, 0.5f, -0.25f};
    auto path = dir / "stereo.wav";
    ASSERT_TRUE(AudioFile::write(path, interleaved, 16'000, 2, AudioFile::Format::wav16));
    auto contents = AudioFile::read(path);
    ASSERT_TRUE(contents);
    EXPECT_EQ(contents->channels, 2);
    EXPECT_EQ(contents->frames, 3);
    EXPECT_EQ(contents->channel(0), (std::vector<float>{0.5f, 0.5f, 0.5f}));
    EXPECT_EQ(contents->channel(1), (std::vector<float>{-0.25f, -0.25f, -0.25f}));
    EXPECT_TRUE(contents->channel(2).empty());
    EXPECT_TRUE(contents->channel(-1).empty());
}

TEST(AudioFile, BadFilesFailWithTheirKind) {
    test::TempDir dir("audio");
    test::writeFile(dir / "empty.flac", "");
    test::writeFile(dir / "text.flac", "this is not audio at all, just text that is long enough to look at");
    ASSERT_TRUE(AudioFile::write(dir / "noframes.wav", {}, 16'000, 1, AudioFile::Format::wav16));
    // A valid WAVE header whose rate claims far more samples per second than any device makes.
    std::vector<float> one = {0.1f};
    ASSERT_TRUE(AudioFile::write(dir / "fast.wav", one, 16'000, 1, AudioFile::Format::wav16));
    {
        std::fstream file(dir / "fast.wav", std::ios::in | std::ios::out | std::ios::binary);
        const std::uint32_t rate = 2'000'000'000;  // bytes 24..27 of a canonical WAVE header
        file.seekp(24);
        file.write(reinterpret_cast<const char*>(&rate), 4);
    }
    struct Case {
        const char* name;
        Kind kind;
    };
    const Case cases[] = {
        {"missing.flac", Kind::unreadable},
        {"empty.flac", Kind::unreadable},
        {"text.flac", Kind::unreadable},
        {"noframes.wav", Kind::empty},
        {"fast.wav", Kind::tooLong},
    };
    for (const auto& c : cases) {
        auto contents = AudioFile::read(dir / c.name);
        ASSERT_FALSE(contents) << c.name;
        EXPECT_EQ(contents.error().kind, c.kind) << c.name;
        EXPECT_EQ(contents.error().message.find(c.name), std::string::npos) << "message names the file";
    }
    // A folder is no audio file either.
    EXPECT_FALSE(AudioFile::read(dir.path()));
}

// Blocks of the first channel, in any block size, are the first channel of the whole read; a
// FLAC file cut off in its audio gives what it holds up to the cut and then ends or fails, never
// other values.
TEST(AudioFileBlocks, FirstChannelInBlocksOfAnySizeMatchesTheWholeRead) {
    test::TempDir dir("audio");
    std::vector<float> interleaved;
    for (int frame = 0; frame < 10'000; ++frame) {
        const float left = AudioFile::float24BitToFloat(std::int32_t(4'000'000 * std::sin(frame * 0.01)) + frame % 7);
        interleaved.insert(interleaved.end(), {left, -left / 2});
    }
    ASSERT_TRUE(AudioFile::write(dir / "stereo.flac", interleaved, 48'000, 2, AudioFile::Format::flac24));
    ASSERT_TRUE(AudioFile::write(dir / "stereo.wav", interleaved, 48'000, 2, AudioFile::Format::wav16));
    {
        std::ifstream whole(dir / "stereo.flac", std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(whole)), {});
        test::writeFile(dir / "cut.flac", bytes.substr(0, bytes.size() / 2));
    }
    const auto expected = [&](const char* name) { return AudioFile::read(dir / name)->channel(0); };
    for (const char* name : {"stereo.flac", "stereo.wav", "cut.flac"}) {
        const std::vector<float> first = expected(name == std::string("cut.flac") ? "stereo.flac" : name);
        for (std::size_t block : {std::size_t(1), std::size_t(7), std::size_t(4096), std::size_t(100'000)}) {
            SCOPED_TRACE(std::string(name) + " in blocks of " + std::to_string(block));
            auto file = AudioFileBlocks::open(dir / name);
            ASSERT_TRUE(file) << file.error().message;
            EXPECT_EQ(file->sampleRate(), 48'000);
            EXPECT_EQ(file->channels(), 2);
            EXPECT_EQ(file->frames(), 10'000);
            std::vector<float> read, piece(block);
            for (;;) {
                auto got = file->readFirstChannel(piece);
                if (!got) {
                    EXPECT_EQ(name, std::string("cut.flac")) << got.error().message;
                    break;
                }
                if (*got == 0) break;
                read.insert(read.end(), piece.begin(), piece.begin() + std::ptrdiff_t(*got));
            }
            if (name == std::string("cut.flac")) {
                EXPECT_LT(read.size(), first.size());
                EXPECT_TRUE(std::equal(read.begin(), read.end(), first.begin()));
            } else {
                EXPECT_EQ(read, first);
            }
        }
    }
}

// A clip outside the limits is refused alike by every reader: the whole read, the first channel's
// integers (the audio hash) and the block reader (the review card's waveform), with a message that
// names the limit.
TEST(AudioFileBlocks, ClipsOutsideTheLimitsAreRefusedAsTheWholeReadRefusesThem) {
    test::TempDir dir("audio");
    ASSERT_TRUE(AudioFile::write(dir / "four-k.flac", std::vector<float>(400, 0.25f), 4'000, 1, AudioFile::Format::flac24));
    struct Case {
        std::string name;
        std::string bytes;  // empty: the file is already there
        Kind kind;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"four-k.flac", "", Kind::unsupported, "sample rate under 8000 Hz"},
        {"one-hertz.wav", test::pcmWave(1, 1, 6'000), Kind::unsupported, "sample rate under 8000 Hz"},
        {"nine-channels.wav", test::pcmWave(16'000, 9, 9 * 2 * 100), Kind::unsupported, "more than 8 channels"},
        {"32-bit.flac", test::flacHeaderOnly(48'000, 1, 32, 48'000), Kind::unsupported, "32-bit FLAC clips are not supported"},
        {"two-hours.flac", test::flacHeaderOnly(8'000, 1, 16, 2 * 3600ULL * 8'000), Kind::tooLong, "longer than 3600 s"},
        {"fast.flac", test::flacHeaderOnly(823'296, 2, 16, 90ULL * 823'296), Kind::tooLong, "sample rate over 384000 Hz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.bytes.empty()) test::writeFile(dir / c.name, c.bytes);
        const auto whole = AudioFile::read(dir / c.name);
        ASSERT_FALSE(whole);
        EXPECT_EQ(whole.error().kind, c.kind);
        EXPECT_EQ(whole.error().message, c.message);
        const auto integers = AudioFile::readFirstChannel24(dir / c.name);
        ASSERT_FALSE(integers);
        EXPECT_EQ(integers.error().kind, c.kind);
        EXPECT_EQ(integers.error().message, c.message);
        const auto blocks = AudioFileBlocks::open(dir / c.name);
        ASSERT_FALSE(blocks);
        EXPECT_EQ(blocks.error().kind, c.kind);
        EXPECT_EQ(blocks.error().message, c.message);
    }
}

TEST(AudioFile, WriteRefusesFramesThatDoNotAddUp) {
    test::TempDir dir("audio");
    std::vector<float> three = {0, 0, 0};
    auto result = AudioFile::write(dir / "x.wav", three, 16'000, 2, AudioFile::Format::wav16);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, Kind::writeFailed);
    EXPECT_FALSE(AudioFile::write(dir / "nofolder" / "x.wav", three, 16'000, 1, AudioFile::Format::wav16));
}

// Reads each file named after the first argument under an address-space limit, whole and as the
// first channel's integers, and writes two lines per file to the first argument, one for each
// read: "ok <frames>" or "<kind> <message>".
const bool readLimitedRegistered = test::HelperProcess::add("audio-file-read-limited", [](const std::vector<std::string>& arguments) {
    if (arguments.empty() || !test::HelperProcess::limitAddressSpace(512ULL << 20)) return 2;
    std::ofstream results(arguments.front());
    const auto report = [&results](const auto& read, auto frames) {
        if (read) {
            results << "ok " << frames(*read) << "\n";
        } else {
            results << static_cast<int>(read.error().kind) << " " << read.error().message << "\n";
        }
    };
    for (std::size_t index = 1; index < arguments.size(); ++index) {
        report(AudioFile::read(arguments[index]), [](const AudioFileContents& contents) { return contents.frames; });
        report(AudioFile::readFirstChannel24(arguments[index]),
               [](const std::vector<std::int32_t>& values) { return values.size(); });
    }
    return 0;
});

TEST(AudioFileHostile, HeadersThatLieCostNoMoreMemoryThanTheirAudio) {
    test::TempDir dir("audio");
    // Noise, so that the audio frames, not the metadata, make up most of the file.
    std::vector<float> second(16'000);
    std::uint32_t state = 1;
    for (auto& sample : second) {
        state = state * 1'664'525u + 1'013'904'223u;
        sample = static_cast<float>(state >> 8) / 16'777'216.0f - 0.5f;
    }
    ASSERT_TRUE(AudioFile::write(dir / "whole.flac", second, 16'000, 1, AudioFile::Format::flac24));
    auto whole = test::readFile(dir / "whole.flac");
    test::writeFile(dir / "truncated.flac", whole.substr(0, whole.size() / 2));

    struct Case {
        std::string name;
        std::string bytes;  // empty: the file is already there
        std::optional<Kind> kind;  // nothing: read
        std::string message = {};
    };
    const std::vector<Case> cases = {
        // Each claims hours of audio and holds none: reading must not allocate for the claim.
        {"hour-384k-8ch.flac", test::flacHeaderOnly(384'000, 8, 24, 3600ULL * 384'000 - 1), Kind::readFailed},
        {"hour-48k-mono.flac", test::flacHeaderOnly(48'000, 1, 24, 3600ULL * 48'000), Kind::readFailed},
        {"hour-96k-stereo.flac", test::flacHeaderOnly(96'000, 2, 24, 3600ULL * 96'000), Kind::readFailed},
        {"823296hz.flac", test::flacHeaderOnly(823'296, 2, 16, 90ULL * 823'296), Kind::tooLong},
        // 6 KB at 1 Hz would be 3,000 s of audio once resampled.
        {"one-hertz.wav", test::pcmWave(1, 1, 6'000), Kind::unsupported},
        {"nine-channels.wav", test::pcmWave(16'000, 9, 9 * 2 * 100), Kind::unsupported},
        {"32-bit.flac", test::flacHeaderOnly(48'000, 1, 32, 48'000), Kind::unsupported,
         "32-bit FLAC clips are not supported"},
        {"truncated.flac", "", Kind::readFailed},
        {"whole.flac", "", std::nullopt},
        {"eight-k.wav", test::pcmWave(8'000, 2, 2 * 2 * 800), std::nullopt},
    };
    std::vector<std::string> arguments = {(dir / "results").string()};
    for (const auto& c : cases) {
        if (!c.bytes.empty()) test::writeFile(dir / c.name, c.bytes);
        arguments.push_back((dir / c.name).string());
    }
    test::HelperProcess helper("audio-file-read-limited", arguments);
    ASSERT_TRUE(helper.started());
    ASSERT_EQ(helper.wait(), 0) << "the reader died or could not limit its address space";

    std::istringstream results(test::readFile(dir / "results"));
    for (const auto& c : cases) {
        for (const char* reader : {"whole", "first channel"}) {
            SCOPED_TRACE(c.name + " read " + reader);
            std::string line;
            ASSERT_TRUE(std::getline(results, line));
            if (!c.kind) {
                EXPECT_TRUE(line.starts_with("ok ")) << line;
                continue;
            }
            const auto space = line.find(' ');
            EXPECT_EQ(line.substr(0, space), std::to_string(static_cast<int>(*c.kind))) << line;
            if (!c.message.empty()) {
                EXPECT_EQ(line.substr(space + 1), c.message);
            }
        }
    }
}

TEST(AudioFileHostile, OnlyRegularFilesAreOpenedAndLongPathsRead) {
    test::TempDir dir("audio");
    // A FIFO nobody writes to would block an ordinary open for ever.
    ASSERT_EQ(::mkfifo((dir / "fifo.flac").c_str(), 0600), 0);
    auto fifo = AudioFile::read(dir / "fifo.flac");
    ASSERT_FALSE(fifo);
    EXPECT_EQ(fifo.error().kind, Kind::unreadable);
    EXPECT_EQ(fifo.error().message, "not a regular file");

    // Well past 1,024 bytes, within the kernel's 4,095.
    auto folder = dir.path();
    while (folder.string().size() < 1'400) folder /= std::string(200, 'd');
    std::filesystem::create_directories(folder);
    const auto clip = folder / "long.flac";
    ASSERT_TRUE(AudioFile::write(clip, std::vector<float>(800, 0.5f), 16'000, 1, AudioFile::Format::flac24));
    auto contents = AudioFile::read(clip);
    ASSERT_TRUE(contents) << contents.error().message;
    EXPECT_EQ(contents->frames, 800);
}

}  // namespace
}  // namespace audio_file_tests
}  // namespace burlix
