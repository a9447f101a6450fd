// The manifest: rows made for a real double, the admission rules, merging (in place, never
// twice, never for another kept file), reading back rows whose folders were deleted, and what
// the outside tools read in the files.
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Burlix/clips/DuplicateDoublesInternal.h"
#include "tests/Burlix/clips/DuplicateDoublesFixture.h"
#include "tests/BurlixCore/clips/ClipFileTools.h"
#include "tests/support/TestSupport.h"

namespace burlix::test {
namespace duplicate_doubles_manifest_tests {
namespace {

namespace fs = std::filesystem;
using namespace duplicate_doubles_fixture;
using DuplicateDoubles::Error;
using DuplicateDoubles::Failure;
using DuplicateDoubles::Mapping;

class DuplicateDoublesManifest : public ::testing::Test {
protected:
    void SetUp() override {
        auto scanned = DuplicateDoubles::scan(d.day);
        ASSERT_TRUE(scanned.has_value());
        scan = std::move(*scanned);
        group = DuplicateDoubles::detect(scan.clips()).groups.at(0);
        auto taken = DuplicateDoubles::snapshot(group, scan);
        ASSERT_TRUE(taken.has_value());
        snapshot = *taken;
        auto made = DuplicateDoubles::mappings(group, d.day, clips, snapshot);
        ASSERT_TRUE(made.has_value());
        ASSERT_EQ(made->size(), 1u);
        row = made->front();
    }

    struct timespec modified(const fs::path& path) {
        struct stat status {};
        EXPECT_EQ(::stat(path.c_str(), &status), 0);
        return status.st_mtim;
    }

    TempDir temp{"manifest"};
    fs::path clips = temp / "clips";
    DoubleDay d = writeDoubleDay(clips);
    fs::path manifest = d.day / DuplicateDoubles::manifestName;
    DuplicateDoubles::DayScan scan;
    DuplicateDoubles::Group group;
    DuplicateDoubles::FamilySnapshot snapshot;
    Mapping row;
};

TEST_F(DuplicateDoublesManifest, ARowRecordsBothFilesAndTheSequence) {
    EXPECT_EQ(row.day, "2024-01-05");
    EXPECT_EQ(row.retiredRelativePath, "2024-01-05/" + retiredName);
    EXPECT_EQ(row.keptRelativePath, "2024-01-05/" + keptName);
    EXPECT_EQ(row.retiredDetectionID, secondCall);
    EXPECT_EQ(row.sameEpisodeAs, firstCall);
    EXPECT_EQ(row.relation, DuplicateDoubles::Relation::alternateCrop);
    EXPECT_TRUE(row.excludeFromNewTraining);
    EXPECT_EQ(row.retiredRange, (std::vector<double>{100.5, 102.0}));
    EXPECT_EQ(row.keptRange, (std::vector<double>{99.5, 102.0}));
    // The SHA-256 of the two IDs with one colon between them: 73 characters.
    const std::string ids = std::string(firstCall) + ":" + secondCall;
    ASSERT_EQ(ids.size(), 73u);
    EXPECT_EQ(row.sequenceID, runTool("printf %s " + ids + " | sha256sum").output.substr(0, 64));
    EXPECT_TRUE(DuplicateDoubles::admitted(row, clips));
}

TEST_F(DuplicateDoublesManifest, AFileShorterThanItsWindowByTooMuchIsUnsafe) {
    for (const auto& [extra, fails] : {std::pair{0.009, false}, std::pair{0.02, true}}) {
        DuplicateDoubles::Group changed = group;
        changed.retired[0].post += extra;
        const auto rows = DuplicateDoubles::mappings(changed, d.day, clips, snapshot);
        EXPECT_EQ(!rows.has_value(), fails) << extra;
        if (fails) {
            EXPECT_EQ(rows.error(), Error(Failure::unsafe));
        }
    }
}

TEST_F(DuplicateDoublesManifest, AdmissionRefusesWhatCouldCarryPrivateOrMalformedValues) {
    const struct {
        const char* name;
        std::function<void(Mapping&)> change;
    } cases[] = {
        {"schema 3", [](Mapping& m) { m.schemaVersion = 3; }},
        {"a Speech tag", [](Mapping& m) { m.keptVerdictTags = {{"Speech", 2}}; }},
        {"colour 8", [](Mapping& m) { m.retiredVerdictTags = {{"Green", 8}}; }},
        {"another folder", [](Mapping& m) { m.retiredRelativePath = "2024-01-05/Siblings/" + retiredName; }},
        {"another day", [](Mapping& m) { m.day = "2024-01-06"; }},
        {"a relocation", [](Mapping& m) { m.relocation = true; }},
        {"a short sequence ID", [](Mapping& m) { m.sequenceID.pop_back(); }},
        {"equal sequence IDs", [](Mapping& m) { m.sequenceDetectionIDs[1] = m.sequenceDetectionIDs[0]; }},
        {"a reversed range", [](Mapping& m) { m.keptRange = {2.0, 1.0}; }},
        {"a kept ID of the path hash", [](Mapping& m) { m.sameEpisodeAs = "h:" + std::string(64, 'a'); }},
        {"a private file name", [](Mapping& m) { m.retiredRelativePath = "2024-01-05/my secret.flac"; }},
        {"no sample count", [](Mapping& m) { m.keptIdentity.sampleCount = 0; }},
    };
    for (const auto& c : cases) {
        Mapping changed = row;
        c.change(changed);
        EXPECT_FALSE(DuplicateDoubles::admitted(changed, clips)) << c.name;
        EXPECT_EQ(DuplicateDoubles::mergeManifest({changed}, manifest, clips).error(), Error(Failure::privateManifest))
            << c.name;
        EXPECT_FALSE(fs::exists(manifest)) << c.name;
    }
    // A folder on the path that is now a link.
    fs::rename(d.day, temp / "moved");
    fs::create_directory_symlink(temp / "moved", d.day);
    EXPECT_FALSE(DuplicateDoubles::admitted(row, clips));
}

TEST_F(DuplicateDoublesManifest, MergingTwiceLeavesTheFileAloneAndAChangedRowReplacesItsPlace) {
    Mapping other = row;
    other.retiredRelativePath = "2024-01-05/horse_call-20240105-101509-000-0A1B2C50.flac";
    ASSERT_TRUE(DuplicateDoubles::mergeManifest({row, other}, manifest, clips).has_value());
    const std::string first = readFile(manifest);
    ASSERT_EQ(runTool("touch -d '2020-01-01 00:00:00' " + quoted(manifest)).exitCode, 0);
    const auto before = modified(manifest);
    ASSERT_TRUE(DuplicateDoubles::mergeManifest({row}, manifest, clips).has_value());
    EXPECT_EQ(readFile(manifest), first);
    EXPECT_EQ(modified(manifest).tv_sec, before.tv_sec);

    // Every line is one JSON object that jq reads, keys sorted, "/" not escaped.
    EXPECT_EQ(runTool("jq -c .day " + quoted(manifest)).output, "\"2024-01-05\"\n\"2024-01-05\"\n");
    EXPECT_NE(first.find("\"2024-01-05/horse_call"), std::string::npos);
    EXPECT_EQ(first.find("\\/"), std::string::npos);

    Mapping retagged = row;
    retagged.retiredVerdictTags = {{"Green", 2}};
    retagged.conflict = true;
    ASSERT_TRUE(DuplicateDoubles::mergeManifest({retagged}, manifest, clips).has_value());
    const auto rows = DuplicateDoubles::readManifest(manifest, clips);
    ASSERT_TRUE(rows.has_value());
    EXPECT_EQ(*rows, (std::vector<Mapping>{retagged, other}));

    // One retired file is recorded for one kept file only.
    Mapping elsewhere = row;
    elsewhere.keptRelativePath = "2024-01-05/horse_call-20240105-101508-000-0A1B2C4F.flac";
    const std::string held = readFile(manifest);
    EXPECT_EQ(DuplicateDoubles::mergeManifest({elsewhere}, manifest, clips).error(), Error(Failure::changed));
    EXPECT_EQ(readFile(manifest), held);
}

TEST_F(DuplicateDoublesManifest, ReadingBackRowsOfDeletedFoldersAndRefusingDamage) {
    Mapping anonymous = row;
    anonymous.retiredDetectionID.reset();
    ASSERT_TRUE(DuplicateDoubles::mergeManifest({anonymous}, manifest, clips).has_value());
    EXPECT_EQ(readFile(manifest).find("retiredDetectionID"), std::string::npos);
    const fs::path global = temp / "state.ndjson";
    fs::copy_file(manifest, global);
    EXPECT_EQ(DuplicateDoubles::readManifest(global, clips).value(), std::vector<Mapping>{anonymous});

    // The user deletes the day: its rows stay readable, so later runs are not stopped for good.
    fs::remove_all(d.day);
    EXPECT_EQ(DuplicateDoubles::readManifest(global, clips).value(), std::vector<Mapping>{anonymous});
    // A link in the day's place still refuses them.
    fs::create_directory_symlink(temp.path(), d.day);
    EXPECT_EQ(DuplicateDoubles::readManifest(global, clips).error(), Error(Failure::privateManifest));
    fs::remove(d.day);

    const std::string good = readFile(global);
    json::Value extra = json::Value::parse(good.substr(0, good.find('\n')));
    extra["familyVerdicts"][0]["path"] = "/home/someone";
    const struct {
        const char* name;
        std::string text;
        bool readable;
    } cases[] = {
        {"nothing", "", true},
        {"line feeds only", "\n\n", true},
        {"a line of spaces", "   \n", false},
        {"an extra observation key", extra.dump() + "\n", false},
        {"a repeated key", "{\"day\":1,\"day\":2}\n", false},
        {"a good line after a damaged one", "{\n" + good, false},
    };
    for (const auto& c : cases) {
        writeFile(global, c.text);
        const auto rows = DuplicateDoubles::readManifest(global, clips);
        EXPECT_EQ(rows.has_value(), c.readable) << c.name;
        if (!c.readable) {
            EXPECT_EQ(rows.error(), Error(Failure::privateManifest)) << c.name;
        }
    }
}

TEST_F(DuplicateDoublesManifest, CompleteNeedsTheMarkAndBothManifests) {
    std::vector<Mapping> rows{row};
    EXPECT_FALSE(DuplicateDoubles::complete(group, rows, rows, rows)) << "no mark yet";
    DuplicateDoubles::Group marked = group;
    marked.retired[0].json["duplicateOf"] = firstCall;
    EXPECT_TRUE(DuplicateDoubles::complete(marked, rows, rows, rows));
    EXPECT_FALSE(DuplicateDoubles::complete(marked, rows, rows, {}));
    EXPECT_FALSE(DuplicateDoubles::complete(marked, rows, {}, rows));
}

}  // namespace
}  // namespace duplicate_doubles_manifest_tests
}  // namespace burlix::test
