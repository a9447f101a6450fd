#include "BurlixCore/clips/FLACMetadata.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "Platform/AudioFile.h"
#include "tests/BurlixCore/clips/FLACTestSupport.h"

namespace burlix {
namespace flac_metadata_tests {
namespace {

using test::flacBlock;
using test::vorbisCommentPayload;
using MetadataError = FLACMetadata::MetadataError;

const std::string streamInfo(34, '\x01');

TEST(FLACMetadataParse, ContainerShapes) {
    const std::string comment = flacBlock(4, vorbisCommentPayload("v", {"A=1"}), false);
    struct Case {
        const char* name;
        std::string data;
        bool ok;
    };
    const Case cases[] = {
        {"stream info only", "fLaC" + flacBlock(0, streamInfo, true) + "audio", true},
        {"with comment and padding", "fLaC" + flacBlock(0, streamInfo, false) + comment + flacBlock(1, std::string(2, '\0'), true), true},
        {"too short", "fLaC", false},
        {"wrong marker", "OggS" + flacBlock(0, streamInfo, true), false},
        {"first block not stream info", "fLaC" + flacBlock(1, std::string(34, '\0'), true), false},
        {"stream info of 33 bytes", "fLaC" + flacBlock(0, std::string(33, '\1'), true), false},
        {"second stream info", "fLaC" + flacBlock(0, streamInfo, false) + flacBlock(0, streamInfo, true), false},
        {"second comment block", "fLaC" + flacBlock(0, streamInfo, false) + comment + flacBlock(4, vorbisCommentPayload("v", {}), true), false},
        {"type 127", "fLaC" + flacBlock(0, streamInfo, false) + flacBlock(127, "", true), false},
        {"payload past the end", ("fLaC" + flacBlock(0, streamInfo, false) + flacBlock(4, std::string(10, 'x'), true)).substr(0, 50), false},
        {"no last block", "fLaC" + flacBlock(0, streamInfo, false), false},
    };
    for (const auto& c : cases) {
        auto parsed = FLACMetadata::parse(c.data);
        EXPECT_EQ(parsed.has_value(), c.ok) << c.name;
        if (!c.ok && !parsed) {
            EXPECT_EQ(parsed.error(), MetadataError::invalidContainer) << c.name;
        }
    }
    auto parsed = FLACMetadata::parse("fLaC" + flacBlock(0, streamInfo, true) + "audio");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->audioOffset, 4 + 4 + 34);
}

TEST(FLACMetadataComments, DecodesAndRefusesMalformedPayloads) {
    auto good = FLACMetadata::decodeVorbisComment(vorbisCommentPayload("Burlix", {"A=1", "", "B=ü"}));
    ASSERT_TRUE(good);
    EXPECT_EQ(good->vendor, "Burlix");
    EXPECT_EQ(good->comments, (std::vector<std::string>{"A=1", "", "B=ü"}));

    std::string hugeCount;
    test::appendLittleEndian(hugeCount, 0);
    test::appendLittleEndian(hugeCount, 0xFFFFFFFF);  // refused before anything is reserved
    const std::string bad[] = {
        "",
        vorbisCommentPayload("v", {"A=1"}) + "x",              // trailing bytes
        vorbisCommentPayload("v", {"A=1"}).substr(0, 12),      // comment cut short
        vorbisCommentPayload("\xff\xfe", {}),                   // vendor not UTF-8
        vorbisCommentPayload("v", {"K=\xc3"}),                  // comment not UTF-8
        hugeCount,
    };
    for (const auto& payload : bad) {
        auto decoded = FLACMetadata::decodeVorbisComment(payload);
        ASSERT_FALSE(decoded) << payload.size();
        EXPECT_EQ(decoded.error(), MetadataError::invalidVorbisComment);
    }
}

TEST(FLACMetadataComments, ReadsTheCommentsOfARealFile) {
    test::TempDir dir("flac");
    const auto clip = dir / "clip one.flac";
    std::vector<float> samples(4000, 0.25f);
    ASSERT_TRUE(AudioFile::write(clip, samples, 44'100, 1, AudioFile::Format::flac24));
    test::setFLACComments(clip, {"BURLIX_INPUT_DEVICE=USB Microphone", "TITLE=x"});
    auto comments = FLACMetadata::readVorbisComments(clip);
    ASSERT_TRUE(comments);
    EXPECT_EQ(*comments, (std::vector<std::string>{"BURLIX_INPUT_DEVICE=USB Microphone", "TITLE=x"}));
    // The audio is untouched by the rewrite: the file still reads.
    auto audio = AudioFile::read(clip);
    ASSERT_TRUE(audio);
    EXPECT_EQ(audio->frames, 4000);

    test::writeFile(dir / "plain.flac", "fLaC" + flacBlock(0, streamInfo, true));
    auto none = FLACMetadata::readVorbisComments(dir / "plain.flac");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    ASSERT_TRUE(AudioFile::write(dir / "w.wav", samples, 16'000, 1, AudioFile::Format::wav16));
    auto wave = FLACMetadata::readVorbisComments(dir / "w.wav");
    ASSERT_FALSE(wave);
    EXPECT_EQ(wave.error().metadata, MetadataError::invalidContainer);
    auto missing = FLACMetadata::readVorbisComments(dir / "missing.flac");
    ASSERT_FALSE(missing);
    ASSERT_TRUE(missing.error().file);
    EXPECT_EQ(missing.error().file->code, ENOENT);
    EXPECT_FALSE(FLACMetadata::readVorbisComments(dir.path()));

    // A FIFO in a clip's place is refused at once, never waited on for a writer.
    ASSERT_EQ(::mkfifo((dir / "fifo.flac").c_str(), 0600), 0);
    auto fifo = FLACMetadata::readVorbisComments(dir / "fifo.flac");
    ASSERT_FALSE(fifo);
    ASSERT_TRUE(fifo.error().file);
    EXPECT_EQ(fifo.error().file->code, EINVAL);
}

}  // namespace
}  // namespace flac_metadata_tests
}  // namespace burlix
