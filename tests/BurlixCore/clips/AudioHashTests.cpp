#include "BurlixCore/clips/AudioHash.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "BurlixCore/clips/FLACMetadata.h"
#include "BurlixCore/clips/FLACWriter.h"
#include "Platform/AudioFile.h"
#include "Platform/Digest.h"
#include "tests/BurlixCore/clips/ClipFileTools.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace audio_hash_tests {
namespace {

bool folderIsEmpty(const std::filesystem::path& folder) {
    return std::filesystem::directory_iterator(folder) == std::filesystem::directory_iterator();
}

TEST(AudioHash, CanonicalBytesAreThreeLittleEndianBytesPerValue) {
    struct Case {
        std::vector<std::int32_t> values;
        std::string bytes;
    };
    const Case cases[] = {
        {{1, -1}, std::string("\x01\x00\x00\xFF\xFF\xFF", 6)},
        {{256}, std::string("\x00\x01\x00", 3)},
        {{8'388'607}, std::string("\xFF\xFF\x7F", 3)},
        {{-8'388'608}, std::string("\x00\x00\x80", 3)},
        {{}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(AudioHash::sha256(c.values), Digest::sha256Hex(c.bytes)) << c.bytes.size();
    EXPECT_EQ(AudioHash::sha256(std::vector<std::int32_t>{}),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(AudioHash, TheSaveTimeHashSurvivesCommentRewrites) {
    const test::TempDir dir("hash");
    const auto samples = test::clickSamples(44'100);
    const auto atSave = AudioHash::sha256(samples, 44'100, dir.path());
    ASSERT_TRUE(atSave);
    EXPECT_TRUE(folderIsEmpty(dir.path()));  // the scratch file is gone

    const auto clip = dir / "clip.flac";
    ASSERT_TRUE(FLACWriter::writeMono(samples, 44'100, clip));
    EXPECT_EQ(AudioHash::sha256OfFLAC(clip), atSave);

    ASSERT_TRUE(FLACMetadata::writeVorbisComments({"BURLIX_SOURCE=roviro"}, clip, true));
    EXPECT_EQ(AudioHash::sha256OfFLAC(clip), atSave);

    // Replaced in memory, once in place (with room to spare) and once rebuilt (audio moved).
    ASSERT_EQ(test::runTool("metaflac --add-padding=2000 " + test::quoted(clip)).exitCode, 0);
    for (const std::size_t size : {10u, 5000u}) {
        auto replaced = FLACMetadata::replacingVorbisComments(test::readFile(clip), {"N=" + std::string(size, 'n')}, 100);
        ASSERT_TRUE(replaced);
        EXPECT_EQ(replaced->layout, size == 10 ? FLACMetadata::RewriteLayout::inPlace : FLACMetadata::RewriteLayout::rebuilt);
        const auto copy = dir / fmt::format("copy{}.flac", size);
        test::writeFile(copy, replaced->data);
        EXPECT_TRUE(test::flacAccepts(copy));
        EXPECT_EQ(AudioHash::sha256OfFLAC(copy), atSave) << size;
    }
}

TEST(AudioHash, MatchesTheReferenceDecodersSamples) {
    const test::TempDir dir("hash");
    const auto clip = dir / "clip.flac";
    ASSERT_TRUE(FLACWriter::writeMono(test::clickSamples(20'000), 44'100, clip));
    const auto reference = test::runTool("flac -s -d --force-raw-format --endian=little --sign=signed -c " +
                                         test::quoted(clip) + " | sha256sum");
    ASSERT_EQ(reference.exitCode, 0);
    EXPECT_EQ(reference.output.substr(0, 64), AudioHash::sha256OfFLAC(clip).value_or("none"));
}

TEST(AudioHash, FailuresGiveNoHashAndLeaveNoScratchFile) {
    const test::TempDir dir("hash");
    std::vector<float> samples = test::clickSamples(1000);
    samples[10] = std::numeric_limits<float>::infinity();
    EXPECT_EQ(AudioHash::sha256(samples, 44'100, dir.path()), std::nullopt);
    EXPECT_EQ(AudioHash::sha256(test::clickSamples(10), 0, dir.path()), std::nullopt);
    EXPECT_EQ(AudioHash::sha256(test::clickSamples(10), 44'100, dir / "missing"), std::nullopt);
    EXPECT_TRUE(folderIsEmpty(dir.path()));

    test::writeFile(dir / "text.flac", "not audio");
    EXPECT_EQ(AudioHash::sha256OfFLAC(dir / "text.flac"), std::nullopt);
    auto corrupt = AudioHash::decode24(dir / "text.flac");
    ASSERT_FALSE(corrupt);
    EXPECT_EQ(corrupt.error(), ClipFileError::file(ClipFileError::fileReadCorruptFile));
    auto missing = AudioHash::decode24(dir / "none.flac");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), ClipFileError::posix(ENOENT));
}

// A process killed in the middle of a hash leaves a truncated scratch file, and one killed while
// a staged clip's comments were rewritten leaves the durable writer's temporary; the next hash in
// that folder removes both, however fresh (a kill and a restart within a second leave files no
// older than the new process), and leaves alone what is neither (the staged clip itself, the
// spool's files where the staging folder is also the spool's). While another write of this
// process is under way in the folder, files written since the process started may be its own:
// they stay, and only older ones go.
TEST(AudioHash, AHashRemovesWhatFLACWritesLeftThatNoWriteUses) {
    const auto earlier = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
    struct Case {
        const char* name;
        bool writtenEarlier;
        bool removed;              // no other write under way
        bool removedWhileWriting;  // another write of this process under way in the folder
    };
    const Case cases[] = {
        {".hash-0F2C6B1E-5D4A-4B39-9C59-3D0E6A7C1B22.flac", true, true, true},
        {".6C1D2B3A-0E4F-4A5B-8C7D-9E0F1A2B3C4D.flac.3B8E2A51-9F0C-4D7E-A6B1-52C4D8E9F031.tmp", true, true, true},
        {".6C1D2B3A-0E4F-4A5B-8C7D-9E0F1A2B3C4D.flac.3b8e2a51-9f0c-4d7e-a6b1-52c4d8e9f031.tmp", true, true, true},
        {"6C1D2B3A-0E4F-4A5B-8C7D-9E0F1A2B3C4D.flac", true, false, false},
        {".6C1D2B3A-0E4F-4A5B-8C7D-9E0F1A2B3C4D.json.3B8E2A51-9F0C-4D7E-A6B1-52C4D8E9F031.tmp", true, false, false},
        {".6C1D2B3A-0E4F-4A5B-8C7D-9E0F1A2B3C4D.flac.notes.tmp", true, false, false},
        {".flac.3B8E2A51-9F0C-4D7E-A6B1-52C4D8E9F031.tmp", true, false, false},
        {".hash-notes.txt", true, false, false},
        {"clip.flac", true, false, false},
        {".hash-7A0E0D8B-18D7-4C52-8E0B-2B4B7E0F9A11.flac", false, true, false},
        {".0D9C8B7A-6F5E-4D3C-8B2A-190817263544.flac.7A0E0D8B-18D7-4C52-8E0B-2B4B7E0F9A11.tmp", false, true, false},
        {"0D9C8B7A-6F5E-4D3C-8B2A-190817263544.flac", false, false, false},
    };
    for (const bool writing : {false, true}) {
        const test::TempDir dir("hash");
        for (const Case& c : cases) {
            test::writeFile(dir / c.name, "fLaC");
            if (c.writtenEarlier) std::filesystem::last_write_time(dir / c.name, earlier);
        }
        std::optional<AudioHash::StagingWrite> otherWrite;
        if (writing) otherWrite.emplace(dir / "." / "");

        EXPECT_TRUE(AudioHash::sha256(test::clickSamples(100), 44'100, dir.path()));
        for (const Case& c : cases) {
            EXPECT_EQ(std::filesystem::exists(dir / c.name), !(writing ? c.removedWhileWriting : c.removed))
                << c.name << (writing ? " while another write is under way" : "");
        }
    }
}

TEST(AudioHash, TheLaunchRemovesWhatEarlierFLACWritesLeftInEveryClipFolderFollowingNoLink) {
    const test::TempDir dir("hash-launch");
    const std::filesystem::path root = dir / "Roviro Clips";
    const std::filesystem::path outside = dir / "outside";
    const auto earlier = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
    // A hash's scratch file, or a staged clip's temporary, in the folder's staging folder.
    const auto leftIn = [&](const std::filesystem::path& folder, const char* name) {
        std::filesystem::create_directories(folder / ".capture-staging");
        const std::filesystem::path left = folder / ".capture-staging" / name;
        test::writeFile(left, "fLaC");
        std::filesystem::last_write_time(left, earlier);
        return left;
    };
    const char* const scratch = ".hash-0F2C6B1E-5D4A-4B39-9C59-3D0E6A7C1B22.flac";
    const char* const temporary = ".6C1D2B3A-0E4F-4A5B-8C7D-9E0F1A2B3C4D.flac.3B8E2A51-9F0C-4D7E-A6B1-52C4D8E9F031.tmp";
    struct Case {
        const char* where;
        std::filesystem::path left;
        bool removed;
    };
    const Case cases[] = {
        {"a day folder", leftIn(root / "2026-12-13", scratch), true},
        {"a folder inside a day", leftIn(root / "2026-12-13" / "Rejected", scratch), true},
        {"a staged clip's temporary in a folder inside a day", leftIn(root / "2026-12-13" / "Rejected", temporary), true},
        {"the root", leftIn(root, scratch), true},
        {"a missed call's folder", leftIn(root / "2026-12-13" / "Missed" / "Missed 09-41-07", scratch), true},
        {"a staged clip's temporary in a missed call's folder",
         leftIn(root / "2026-12-13" / "Missed" / "Missed 09-41-07", temporary), true},
        {"beyond where clips lie", leftIn(root / "2026-12-13" / "Missed" / "Missed 09-41-07" / "deeper", scratch), false},
        {"behind a linked day folder", leftIn(outside, temporary), false},
    };
    std::filesystem::create_directory_symlink(outside, root / "2026-12-14");
    // Fresh files: one where a save of this process is writing (perhaps its own), one where none is.
    const std::filesystem::path running = root / "2026-12-13" / ".capture-staging" / ".hash-7A0E0D8B-18D7-4C52-8E0B-2B4B7E0F9A11.flac";
    test::writeFile(running, "fLaC");
    const AudioHash::StagingWrite save(running.parent_path());
    const std::filesystem::path unused = root / "2026-12-13" / "Rejected" / ".capture-staging" /
                                         ".0D9C8B7A-6F5E-4D3C-8B2A-190817263544.flac.7A0E0D8B-18D7-4C52-8E0B-2B4B7E0F9A11.tmp";
    test::writeFile(unused, "fLaC");

    AudioHash::removeEarlierScratchUnder(root);
    for (const Case& c : cases) EXPECT_EQ(std::filesystem::exists(c.left), !c.removed) << c.where;
    EXPECT_TRUE(std::filesystem::exists(running)) << "a file a save of this process may be writing";
    EXPECT_FALSE(std::filesystem::exists(unused)) << "a fresh file no save uses";
    AudioHash::removeEarlierScratchUnder(dir / "no such folder");
}

// A save or a sibling write that starts while a sweep is going through its staging folder: the
// sweep has listed the folder, and the write registers and writes its file before the sweep gets
// to it. The file stays, whichever sweep it is; what an earlier process left still goes.
TEST(AudioHash, AWriteThatStartsDuringASweepKeepsItsFile) {
    const auto earlier = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
    struct Case {
        const char* sweep;
        void (*run)(const std::filesystem::path& root, const std::filesystem::path& staging);
    };
    const Case cases[] = {
        {"a hash's", [](const auto&, const auto& staging) { EXPECT_TRUE(AudioHash::sha256(test::clickSamples(100), 44'100, staging)); }},
        {"the launch's", [](const auto& root, const auto&) { AudioHash::removeEarlierScratchUnder(root); }},
    };
    for (const Case& c : cases) {
        const test::TempDir dir("hash-race");
        const std::filesystem::path staging = dir / "2026-12-13" / ".capture-staging";
        std::filesystem::create_directories(staging);
        const std::filesystem::path own = staging / ".6C1D2B3A-0E4F-4A5B-8C7D-9E0F1A2B3C4D.flac.3B8E2A51-9F0C-4D7E-A6B1-52C4D8E9F031.tmp";
        const std::filesystem::path leftover = staging / ".hash-0F2C6B1E-5D4A-4B39-9C59-3D0E6A7C1B22.flac";
        test::writeFile(own, "fLaC");
        test::writeFile(leftover, "fLaC");
        std::filesystem::last_write_time(leftover, earlier);

        std::optional<AudioHash::StagingWrite> save;
        AudioHash::sweepTestPoint = [&](const std::filesystem::path& folder) {
            if (save || folder.lexically_normal() != staging.lexically_normal()) return;
            save.emplace(folder);
            test::writeFile(own, "fLaC, written by the save");
        };
        c.run(dir.path(), staging);
        AudioHash::sweepTestPoint = nullptr;

        EXPECT_TRUE(save.has_value()) << c.sweep << " sweep never reached the staging folder";
        EXPECT_TRUE(std::filesystem::exists(own)) << c.sweep << " sweep removed the file of a save that started during it";
        EXPECT_FALSE(std::filesystem::exists(leftover)) << c.sweep << " sweep kept what an earlier process left";
    }
}

TEST(AudioHash, AStereoFileHashesItsFirstChannelAndNarrowFilesScaleTo24Bits) {
    const test::TempDir dir("hash");
    const std::vector<float> left{0.5f, -0.25f, 0.125f};
    const std::vector<float> interleaved{0.5f, 0.9f, -0.25f, 0.9f, 0.125f, 0.9f};
    ASSERT_TRUE(AudioFile::write(dir / "stereo.flac", interleaved, 44'100, 2, AudioFile::Format::flac24));
    ASSERT_TRUE(FLACWriter::writeMono(left, 44'100, dir / "mono.flac"));
    EXPECT_EQ(AudioHash::sha256OfFLAC(dir / "stereo.flac"), AudioHash::sha256OfFLAC(dir / "mono.flac"));

    ASSERT_TRUE(AudioFile::write(dir / "narrow.wav", left, 16'000, 1, AudioFile::Format::wav16));
    EXPECT_EQ(*AudioHash::decode24(dir / "narrow.wav"), (std::vector<std::int32_t>{0x400000, -0x200000, 0x100000}));
}

}  // namespace
}  // namespace audio_hash_tests
}  // namespace burlix
