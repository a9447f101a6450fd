#include "BurlixCore/clips/FLACWriter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "BurlixCore/clips/FLACMetadata.h"
#include "BurlixCore/clips/AudioHash.h"
#include "Platform/AudioFile.h"
#include "Platform/Files.h"
#include "tests/BurlixCore/clips/ClipFileTools.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace flac_writer_tests {
namespace {

std::string hexBytes(std::string_view bytes) {
    std::string text;
    for (unsigned char c : bytes) text += fmt::format("{:02X} ", c);
    if (!text.empty()) text.pop_back();
    return text;
}

// Restores the process-wide writer hooks a test replaced.
struct WriterHooks {
    ~WriterHooks() {
        FLACWriter::isProtected = [](const std::filesystem::path&) { return false; };
        FLACWriter::encoder = nullptr;
    }
};

std::vector<std::int32_t> quantised(const std::vector<float>& samples) {
    std::vector<std::int32_t> values;
    for (float sample : samples) values.push_back(AudioFile::floatTo24Bit(sample));
    return values;
}

TEST(FLACWriterVerbatim, GoldenStreams) {
    const std::string fourSamples =
        "66 4C 61 43 80 00 00 22 12 00 12 00 00 00 17 00 00 17 0A C4 41 70 00 00 00 04 " +
        std::string("00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 ") +
        "FF F8 79 0C 00 00 03 30 02 00 00 00 40 00 00 80 00 00 7F FF FF F2 DF";
    auto stream = FLACWriter::verbatimStream(std::vector<float>{0.0f, 0.5f, -1.0f, 1.0f}, 44'100);
    ASSERT_TRUE(stream);
    EXPECT_EQ(hexBytes(*stream), fourSamples);

    auto quarter = FLACWriter::verbatimStream(std::vector<float>{0.25f}, 11'025);
    ASSERT_TRUE(quarter);
    const std::string tail = "FF F8 7D 0C 00 00 00 2B 11 7F 02 20 00 00 6E 9B";
    EXPECT_TRUE(hexBytes(*quarter).ends_with(tail)) << hexBytes(*quarter);
}

TEST(FLACWriterVerbatim, RateCodesFollowTheTableInOrder) {
    struct Case {
        std::int64_t rate;
        std::string codeAndRateBytes;  // the frame header's third byte, then the bytes after the block size
    };
    const Case cases[] = {
        {44'100, "79"},
        {8'000, "74"},
        {96'000, "7B"},
        {12'000, "7D 2E E0"},  // a kHz multiple, yet the two-byte Hz form comes first
        {100'000, "7C 64"},
        {300'000, "7E 75 30"},
        {1, "7D 00 01"},
    };
    for (const auto& c : cases) {
        auto stream = FLACWriter::verbatimStream(std::vector<float>{0.25f}, c.rate);
        ASSERT_TRUE(stream) << c.rate;
        const std::string frame = stream->substr(42);
        const std::size_t extra = (c.codeAndRateBytes.size() - 2) / 3;
        const std::string got = hexBytes(frame.substr(2, 1)) + (extra ? " " + hexBytes(frame.substr(7, extra)) : "");
        EXPECT_EQ(got, c.codeAndRateBytes) << c.rate;
        // STREAMINFO's frame sizes count the extra rate bytes.
        EXPECT_EQ(static_cast<unsigned char>((*stream)[14]), 11 + extra + 3) << c.rate;
        EXPECT_TRUE(FLACMetadata::parse(*stream)) << c.rate;
    }
    for (std::int64_t rate : {700'000LL, 655'361LL, 256'001LL, 0LL, -8'000LL}) {
        auto refused = FLACWriter::verbatimStream(std::vector<float>{0.25f}, rate);
        ASSERT_FALSE(refused) << rate;
        EXPECT_EQ(refused.error(), ClipFileError::file(ClipFileError::fileWriteUnknown));
    }
    auto tooMany = FLACWriter::verbatimStream(std::vector<float>(0x8001, 0.0f), 44'100);
    ASSERT_FALSE(tooMany);
    EXPECT_EQ(tooMany.error(), ClipFileError::file(ClipFileError::fileWriteUnknown));
    EXPECT_TRUE(FLACWriter::verbatimStream(std::vector<float>(0x8000, 0.0f), 44'100));
    EXPECT_FALSE(FLACWriter::verbatimStream(std::vector<float>{}, 44'100));
}

TEST(FLACWriterVerbatim, StreamsDecodeWithTheReferenceDecoder) {
    const test::TempDir dir("verbatim");
    for (std::int64_t rate : {44'100LL, 11'025LL, 100'000LL}) {
        const auto samples = test::clickSamples(5000);
        const auto file = dir / fmt::format("{}.flac", rate);
        ASSERT_TRUE(FLACWriter::writeVerbatim(samples, rate, file)) << rate;
        EXPECT_TRUE(test::flacAccepts(file)) << rate;
        auto decoded = AudioHash::decode24(file);
        ASSERT_TRUE(decoded) << rate;
        EXPECT_EQ(*decoded, quantised(samples)) << rate;
    }
}

TEST(FLACWriter, WrittenFilesDecodeToTheQuantisedSamples) {
    const test::TempDir dir("writer");
    struct Case {
        std::int64_t rate;
        std::size_t count;
    };
    // One sample, a partial block, several seconds; the rates include ones outside the FLAC subset.
    const Case cases[] = {{44'100, 1}, {44'100, 3000}, {44'100, 44'100 * 3}, {8'000, 9000}, {700'000, 20'000},
                          {1'048'575, 5000}};
    for (const auto& c : cases) {
        const auto samples = test::clickSamples(c.count);
        const auto file = dir / fmt::format("{}-{}.flac", c.rate, c.count);
        auto written = FLACWriter::writeMono(samples, c.rate, file);
        ASSERT_TRUE(written) << c.rate << " " << c.count;
        EXPECT_TRUE(test::flacAccepts(file)) << c.rate << " " << c.count;
        // The program's readers refuse rates no clip may have; there the reference decoder's check
        // against the encoder's MD5 of the input stands for the comparison.
        if (c.rate <= AudioFile::maximumSampleRate) {
            auto decoded = AudioHash::decode24(file);
            ASSERT_TRUE(decoded);
            EXPECT_EQ(*decoded, quantised(samples)) << c.rate << " " << c.count;
        }
        // The encoder's own MD5 signature is recorded (the verbatim fallback leaves it zero).
        auto layout = FLACMetadata::layout(test::readFile(file));
        ASSERT_TRUE(layout);
        EXPECT_NE(layout->pcmMD5(), std::string(16, '\0'));
    }
}

TEST(FLACWriter, ExistingFilesAreTruncatedInPlace) {
    const test::TempDir dir("writer");
    const auto file = dir / "clip.flac";
    test::writeFile(file, std::string(500'000, 'x'));
    ASSERT_TRUE(FLACWriter::writeMono(test::clickSamples(100), 44'100, file));
    EXPECT_TRUE(test::flacAccepts(file));
    EXPECT_LT(std::filesystem::file_size(file), 2000u);
}

TEST(FLACWriter, RefusesProtectedDestinationsAndInvalidInputWithoutCreatingAFile) {
    WriterHooks restore;
    const test::TempDir dir("writer");
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float infinity = std::numeric_limits<float>::infinity();
    std::vector<float> withNaN = test::clickSamples(1000);
    withNaN[700] = nan;
    struct Case {
        const char* name;
        std::vector<float> samples;
        std::int64_t rate;
        ClipFileError error;
    };
    const ClipFileError unknown = ClipFileError::file(ClipFileError::fileWriteUnknown);
    const Case cases[] = {
        {"no samples", {}, 44'100, unknown},
        {"one NaN", withNaN, 44'100, unknown},
        {"infinity", {0.1f, -infinity}, 44'100, unknown},
        {"rate 0", {0.1f}, 0, unknown},
        {"negative rate", {0.1f}, -44'100, unknown},
        {"rate above 20 bits", {0.1f}, 1'048'576, unknown},
    };
    for (const auto& c : cases) {
        const auto file = dir / (std::string(c.name) + ".flac");
        auto written = FLACWriter::writeMono(c.samples, c.rate, file);
        ASSERT_FALSE(written) << c.name;
        EXPECT_EQ(written.error(), c.error) << c.name;
        EXPECT_FALSE(std::filesystem::exists(file)) << c.name;
    }

    // The predicate is asked first: a protected URL fails with EPERM even for invalid samples.
    FLACWriter::isProtected = [](const std::filesystem::path& url) { return url.filename() == "kept.flac"; };
    test::writeFile(dir / "kept.flac", "old");
    for (const auto& samples : {withNaN, test::clickSamples(10)}) {
        auto refused = FLACWriter::writeMono(samples, 44'100, dir / "kept.flac");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), ClipFileError::posix(EPERM));
    }
    EXPECT_EQ(test::readFile(dir / "kept.flac"), "old");
    EXPECT_TRUE(FLACWriter::writeMono(test::clickSamples(10), 44'100, dir / "other.flac"));
}

TEST(FLACWriter, FileErrorsAreReportedAsPosixErrors) {
    const test::TempDir dir("writer");
    auto missingFolder = FLACWriter::writeMono(test::clickSamples(10), 44'100, dir / "no" / "clip.flac");
    ASSERT_FALSE(missingFolder);
    EXPECT_EQ(missingFolder.error(), ClipFileError::posix(ENOENT));

    SystemCallOverride full([](SystemCalls& calls) {
        calls.write = [](int, const void*, size_t) -> ssize_t {
            errno = ENOSPC;
            return -1;
        };
    });
    auto noSpace = FLACWriter::writeMono(test::clickSamples(10), 44'100, dir / "clip.flac");
    ASSERT_FALSE(noSpace);
    EXPECT_EQ(noSpace.error(), ClipFileError::posix(ENOSPC));
}

// An encoder that finishes without a single audio frame: the stream information alone.
std::expected<FLACWriter::EncodedStream, ClipFileError> metadataOnly(std::span<const float> samples, std::int64_t rate) {
    auto full = FLACWriter::encodeWithLibFLAC(samples, rate);
    if (!full) return std::unexpected(full.error());
    auto parsed = FLACMetadata::parse(full->bytes);
    return FLACWriter::EncodedStream{full->bytes.substr(0, static_cast<std::size_t>(parsed->audioOffset)), 0};
}

TEST(FLACWriter, AnEncoderWithoutAudioFramesIsFollowedByTheVerbatimRewrite) {
    WriterHooks restore;
    const test::TempDir dir("writer");
    FLACWriter::encoder = metadataOnly;
    const auto samples = test::clickSamples(4000);
    const auto file = dir / "clip.flac";
    ASSERT_TRUE(FLACWriter::writeMono(samples, 44'100, file));
    EXPECT_EQ(test::readFile(file), *FLACWriter::verbatimStream(samples, 44'100));
    EXPECT_TRUE(test::flacAccepts(file));

    // Beyond what one verbatim frame holds, the fallback fails and the encoder's file stays.
    const auto longer = test::clickSamples(40'000);
    const auto refused = dir / "long.flac";
    auto written = FLACWriter::writeMono(longer, 44'100, refused);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), ClipFileError::file(ClipFileError::fileWriteUnknown));
    EXPECT_EQ(test::readFile(refused), metadataOnly(longer, 44'100)->bytes);
}

TEST(FLACWriter, AnEncoderThatProducedFramesIsNeverReplacedByTheVerbatimStream) {
    const test::TempDir dir("writer");
    // Small enough for the verbatim encoder: still the main encoder's output.
    const auto samples = test::clickSamples(3);
    ASSERT_TRUE(FLACWriter::writeMono(samples, 44'100, dir / "clip.flac"));
    EXPECT_EQ(test::readFile(dir / "clip.flac"), FLACWriter::encodeWithLibFLAC(samples, 44'100)->bytes);
    EXPECT_NE(test::readFile(dir / "clip.flac"), *FLACWriter::verbatimStream(samples, 44'100));
}

TEST(FLACWriter, EncoderFailuresComeBackAsStatusValues) {
    WriterHooks restore;
    const test::TempDir dir("writer");
    FLACWriter::encoder = [](std::span<const float>, std::int64_t) -> std::expected<FLACWriter::EncodedStream, ClipFileError> {
        return std::unexpected(ClipFileError::status(3));
    };
    auto written = FLACWriter::writeMono(test::clickSamples(10), 44'100, dir / "clip.flac");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), ClipFileError::status(3));
    EXPECT_FALSE(std::filesystem::exists(dir / "clip.flac"));
}

TEST(FLACWriter, CRCsOfTheFormat) {
    // The check values of CRC-8 (0x07) and CRC-16/UMTS (0x8005) over "123456789".
    const std::string check = "123456789";
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(check.data()), check.size());
    EXPECT_EQ(FLACWriter::crc(bytes, 8, 0x07), 0xF4);
    EXPECT_EQ(FLACWriter::crc(bytes, 16, 0x8005), 0xFEE8);
    EXPECT_EQ(FLACWriter::crc({}, 16, 0x8005), 0);
}

}  // namespace
}  // namespace flac_writer_tests
}  // namespace burlix
