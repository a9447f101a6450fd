// The day scan: what the census leaves out, what makes a day unsafe, how an unchanged folder
// keeps its inventory while touched or added files change it, and the IDs it compares.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Burlix/clips/DuplicateDoublesInternal.h"
#include "tests/Burlix/clips/DuplicateDoublesFixture.h"
#include "tests/BurlixCore/clips/ClipFileTools.h"
#include "tests/support/TestSupport.h"

namespace burlix::test {
namespace duplicate_doubles_scan_tests {
namespace {

namespace fs = std::filesystem;
using namespace duplicate_doubles_fixture;
using DuplicateDoubles::Error;
using DuplicateDoubles::Failure;

class DuplicateDoublesScan : public ::testing::Test {
protected:
    TempDir temp{"scan"};
    fs::path clips = temp / "clips";
    DoubleDay day = writeDoubleDay(clips);
};

TEST_F(DuplicateDoublesScan, BackupTreesAndLinksIntoThemAreLeftOut) {
    const fs::path backups = day.day / ".untrimmed" / "RUN";
    writeClip(backups, keptName, doubleClip(), {{"detectionID", firstCall}}, 2.5);
    fs::create_directory_symlink(backups, day.day / "Backup link");
    const auto scan = DuplicateDoubles::scan(day.day);
    ASSERT_TRUE(scan.has_value());
    ASSERT_EQ(scan->evidence.size(), 2u);
    EXPECT_EQ(scan->evidence[0].url, day.kept);
    EXPECT_EQ(scan->evidence[1].url, day.retired);
    for (const auto& [path, stamp] : scan->census.entries) {
        EXPECT_EQ(path.find(".untrimmed"), std::string::npos) << path;
        EXPECT_EQ(path.find("Backup link"), std::string::npos) << path;
    }
}

TEST_F(DuplicateDoublesScan, WhatADayMustNotHoldStopsItsScan) {
    const struct {
        const char* name;
        std::function<void(const DoubleDay&)> change;
        Error error;
    } cases[] = {
        {"a link elsewhere", [](const DoubleDay& d) { fs::create_symlink(d.kept, d.day / "link.txt"); }, Failure::unsafe},
        {"a WAV in .metadata", [](const DoubleDay& d) { writeFile(d.day / ".metadata" / "stray.wav", "RIFF"); },
         Failure::unsafe},
        {"a WAV in a subfolder",
         [](const DoubleDay& d) {
             fs::create_directories(d.day / "Other");
             writeFile(d.day / "Other" / "note.wav", "RIFF");
         },
         Failure::unsafe},
        {"a manifest that is a folder", [](const DoubleDay& d) { fs::create_directory(d.day / "duplicate-doubles.ndjson"); },
         Failure::privateManifest},
        {"a tag lock that is a folder", [](const DoubleDay& d) { fs::create_directory(d.day / ".tags.lock"); },
         Failure::unsafe},
        {"a folder with an audio name", [](const DoubleDay& d) { fs::create_directory(d.day / "take.flac"); },
         Failure::unsafe},
        {"an unexpected folder in .metadata", [](const DoubleDay& d) { fs::create_directory(d.day / ".metadata" / "x.json"); },
         Failure::unsafe},
        {"a clip naming no detection", [](const DoubleDay& d) {
             writeClip(d.day, "horse_call-20240105-101502-000-0A1B2C3F.flac", json::Value(), json::Value(), 1.0);
         },
         Failure::unsafe},
        {"sidecar and embedded IDs disagree",
         [](const DoubleDay& d) {
             json::Value sidecar = sidecarOf(d.retired);
             sidecar["detectionID"] = "33333333-3333-4333-8333-333333333333";
             writeFile(DuplicateDoubles::sidecarURL(d.retired), sidecar.dump());
         },
         Failure::unsafe},
        {"a file over 64 MiB",
         [](const DoubleDay& d) {
             std::ofstream big(d.day / "big.bin");
             big.seekp(DuplicateDoubles::maximumFileBytes);
             big.put('x');
         },
         Failure::unsafe},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir other{"scan-case"};
        const DoubleDay fresh = writeDoubleDay(other / "clips");
        c.change(fresh);
        const auto scan = DuplicateDoubles::scan(fresh.day);
        ASSERT_FALSE(scan.has_value());
        EXPECT_EQ(scan.error(), c.error);
    }
}

TEST_F(DuplicateDoublesScan, TolerableStrangersInMetadataAreAccepted) {
    // A clip without a sidecar whose sidecar name is taken by an empty folder, and a file that
    // belongs to no clip.
    const fs::path lone = writeClip(day.day, "horse_call-20240105-101502-000-0A1B2C3F.flac", json::Value(),
                                    {{"detectionID", "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"}}, 1.0);
    fs::create_directory(DuplicateDoubles::sidecarURL(lone));
    writeFile(day.day / ".metadata" / "notes.txt", "left by hand");
    writeFile(day.day / ".metadata" / ".tags.lock", "");
    const auto scan = DuplicateDoubles::scan(day.day);
    ASSERT_TRUE(scan.has_value());
    ASSERT_EQ(scan->evidence.size(), 3u);
    EXPECT_FALSE(scan->evidence[2].json.has_value());
}

TEST_F(DuplicateDoublesScan, TheInventoryHoldsStillAndMovesWithEveryChange) {
    const auto first = DuplicateDoubles::scan(day.day);
    const auto second = DuplicateDoubles::scan(day.day);
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(first->inventory, second->inventory);
    EXPECT_EQ(first->inventory.size(), 64u);

    // A new modification time on a recorded file.
    ASSERT_EQ(runTool("touch -d '2030-01-01 00:00:00' " + quoted(day.retired)).exitCode, 0);
    const auto touched = DuplicateDoubles::scan(day.day);
    ASSERT_TRUE(touched.has_value());
    EXPECT_NE(touched->inventory, first->inventory);

    // A file added to a subfolder: the subfolder's stamp stays, its name list does not.
    fs::create_directories(day.day / "Routine");
    const auto withFolder = DuplicateDoubles::scan(day.day);
    ASSERT_TRUE(withFolder.has_value());
    const auto folderStamp = withFolder->census.entries.at((day.day / "Routine").string());
    writeFile(day.day / "Routine" / "notes.txt", "x");
    const auto added = DuplicateDoubles::scan(day.day);
    ASSERT_TRUE(added.has_value());
    EXPECT_EQ(added->census.entries.at((day.day / "Routine").string()), folderStamp);
    EXPECT_NE(added->inventory, withFolder->inventory);

    // An edited sidecar is a change too, although the census does not record it.
    json::Value sidecar = sidecarOf(day.retired);
    sidecar["note"] = 1;
    writeFile(DuplicateDoubles::sidecarURL(day.retired), sidecar.dump());
    const auto edited = DuplicateDoubles::scan(day.day);
    ASSERT_TRUE(edited.has_value());
    EXPECT_NE(edited->inventory, added->inventory);
}

TEST_F(DuplicateDoublesScan, IDsAreComparedInOneCaseAndEveryNamedIDIsAMember) {
    // The sidecar writes the ID in lower case, the embedded metadata in upper case; the clip
    // without a sidecar names itself through its embedded metadata alone.
    json::Value sidecar = sidecarOf(day.retired);
    sidecar["detectionID"] = "22222222-2222-4222-8222-222222222222";
    sidecar["siblingOf"] = {{"detectionID", "22222222-2222-4222-8222-222222222222"}};
    writeFile(DuplicateDoubles::sidecarURL(day.retired), sidecar.dump());
    const fs::path lone = writeClip(day.day, "horse_call-20240105-101502-000-0A1B2C3F.flac", json::Value(),
                                    {{"detectionID", "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"}}, 1.0);
    const auto scan = DuplicateDoubles::scan(day.day);
    ASSERT_TRUE(scan.has_value()) << scan.error().index();
    ASSERT_EQ(scan->evidence.size(), 3u);
    EXPECT_EQ(scan->evidence[0].membershipIDs, (std::set<std::string>{firstCall, secondCall}));
    EXPECT_EQ(scan->evidence[1].captureID, secondCall);
    EXPECT_EQ(scan->evidence[2].url, lone);
    EXPECT_EQ(scan->evidence[2].captureID, "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE");
    EXPECT_FALSE(scan->evidence[2].json.has_value());
    EXPECT_NE(scan->evidence[2].token.find("absent"), std::string::npos);
}

TEST_F(DuplicateDoublesScan, AnEmbeddedCommentIsFoundWhateverTheCaseOfItsName) {
    const std::string bytes = readFile(day.kept);
    auto relabelled = FLACMetadata::replacingVorbisComments(bytes, {"burlix_metadata_json={\"detectionID\":\"A\"}"}, 1024);
    ASSERT_TRUE(relabelled.has_value());
    const auto found = DuplicateDoubles::embeddedCaptureJSON(relabelled->data);
    ASSERT_TRUE(found.has_value());
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((**found)["detectionID"], "A");
    auto twice = FLACMetadata::replacingVorbisComments(bytes, {"BURLIX_METADATA_JSON={}", "Burlix_Metadata_Json={}"}, 1024);
    ASSERT_TRUE(twice.has_value());
    EXPECT_EQ(DuplicateDoubles::embeddedCaptureJSON(twice->data).error(), Error(Failure::unsafe));
}

TEST(DuplicateDoublesAudio, KnownExtensionsAndTheMimeDatabaseDecide) {
    const struct {
        const char* name;
        bool audio;
    } cases[] = {
        {"a.flac", true}, {"a.WAV", true}, {"a.amr", true}, {"a.json", false}, {"a.txt", false},
        {"a", false},     {".metadata", false},
    };
    for (const auto& c : cases) EXPECT_EQ(DuplicateDoubles::isAudio(c.name), c.audio) << c.name;
    // An extension only the shared MIME database knows as audio.
    if (fs::exists("/usr/share/mime/globs2")) {
        EXPECT_TRUE(DuplicateDoubles::isAudio("a.mka"));
    }
}

}  // namespace
}  // namespace duplicate_doubles_scan_tests
}  // namespace burlix::test
