#include "Platform/AudioFile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <vector>

#include "tests/support/TestSupport.h"

namespace burlix {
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

TEST(AudioFile, WriteRefusesFramesThatDoNotAddUp) {
    test::TempDir dir("audio");
    std::vector<float> three = {0, 0, 0};
    auto result = AudioFile::write(dir / "x.wav", three, 16'000, 2, AudioFile::Format::wav16);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, Kind::writeFailed);
    EXPECT_FALSE(AudioFile::write(dir / "nofolder" / "x.wav", three, 16'000, 1, AudioFile::Format::wav16));
}

}  // namespace
}  // namespace burlix
