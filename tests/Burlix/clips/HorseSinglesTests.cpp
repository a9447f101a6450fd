// Filing lone horse calls: the lone rule a journal version is held to, the folders a clip files
// from and the names that stop it, siblings, the maintenance pass, and the locked move's refusals.
#include "Burlix/clips/HorseSingles.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Burlix/clips/ClipIndex.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "Platform/Json.h"
#include "Platform/Log.h"
#include "tests/support/TestSupport.h"

namespace burlix::test {
namespace horse_singles_tests {
namespace {

namespace fs = std::filesystem;

class HorseSinglesTest : public ::testing::Test {
public:  // the table cases below build their clips through it
    // A saved clip with `sidecar` in `folder` (relative to the clips root).
    static fs::path saveClip(const fs::path& folder, const std::string& name, const json::Value& sidecar) {
        const fs::path clip = folder / (name + ".flac");
        fs::create_directories(CaptureLayout::metadataURL(clip).parent_path());
        writeFile(clip, "fLaC" + name);
        writeFile(CaptureLayout::metadataURL(clip), sidecar.dump());
        return clip;
    }
    fs::path saveLoneCall(const std::string& name = "12.00.00pm horse call") const {
        return saveClip(day, name, loneSidecar(5));
    }
    static json::Value loneSidecar(double version) {
        return {{"sound", "horse_call"},
                {"sequence", {{"outcome", "lone"}, {"journalVersion", version}}},
                {"journalSequenceVersions", {{"sequence", version}}}};
    }
    static fs::path saveSibling(const fs::path& clip) {
        return saveClip(clip.parent_path() / "Siblings", clip.stem().string() + " \u00B7 Desk Mic",
                        json::Value::object());
    }
    fs::path filed(const fs::path& clip) const { return day / "Horse Singles" / clip.filename(); }

    TempDir temp{"horse-singles"};
    fs::path clips = temp.path() / "Clips";
    fs::path day = clips / "2026-03-01";
};

TEST_F(HorseSinglesTest, AVersionMovesOnlyACurrentLoneCall) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        json::Value sidecar;
        double version;
        bool moves;
    };
    const json::Value lone = loneSidecar(5);
    json::Value outcomeDouble = lone;
    outcomeDouble["sequence"]["outcome"] = "double";
    json::Value newerRecorded = lone;
    newerRecorded["journalSequenceVersions"]["sequence"] = 7;
    json::Value newerWritten = lone;
    newerWritten["sequence"]["journalVersion"] = 7;
    json::Value versionsNotAllNumbers = lone;
    versionsNotAllNumbers["journalSequenceVersions"] = {{"sequence", 9}, {"tags", "x"}};
    json::Value noVersions = {{"sound", "horse_call"}, {"sequence", {{"outcome", "lone"}}}};
    json::Value emptySequence = {{"sequence", json::Value::object()}};
    json::Value outcomeNotText = lone;
    outcomeNotText["sequence"]["outcome"] = 1;
    const std::vector<Case> cases = {
        {"equal version", lone, 5, true},
        {"newer caller", lone, 6, true},
        {"older caller", lone, 4.999, false},
        {"not lone", outcomeDouble, 9, false},
        {"newer journal entry", newerRecorded, 6, false},
        {"newer written version", newerWritten, 6, false},
        // Versions with a non-number among them count as absent, so the written one decides.
        {"entries not all numbers", versionsNotAllNumbers, 5, true},
        {"no versions recorded", noVersions, -1e300, true},
        {"empty sequence", emptySequence, 9, false},
        {"outcome not text", outcomeNotText, 9, false},
        {"NaN caller", lone, nan, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A name of its own per case: the process-wide clip index remembers earlier moves.
        const fs::path clip = saveClip(day, std::string("12.00.00pm horse call ") + c.name, c.sidecar);
        const auto result = HorseSingles::move(clip, c.version);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(*result, c.moves ? filed(clip) : clip);
        EXPECT_EQ(fs::exists(filed(clip)), c.moves);
        EXPECT_EQ(fs::exists(CaptureLayout::metadataURL(filed(clip))), c.moves);
    }
}

TEST_F(HorseSinglesTest, WhereAClipFilesFromAndWhatStopsIt) {
    const json::Value lone = loneSidecar(5);
    // From the day folder, with its sibling following into "Horse Singles/Siblings".
    const fs::path clip = saveLoneCall();
    const fs::path sibling = saveSibling(clip);
    EXPECT_EQ(HorseSingles::move(clip), filed(clip));
    EXPECT_EQ(readFile(filed(clip)), "fLaC12.00.00pm horse call");
    EXPECT_FALSE(fs::exists(clip));
    EXPECT_FALSE(fs::exists(CaptureLayout::metadataURL(clip)));
    const fs::path siblingFiled = day / "Horse Singles" / "Siblings" / sibling.filename();
    EXPECT_TRUE(fs::exists(siblingFiled));
    EXPECT_TRUE(fs::exists(CaptureLayout::metadataURL(siblingFiled)));
    // The old address is followed through the clip index, and a filed clip stays in place.
    EXPECT_EQ(HorseSingles::move(clip), filed(clip));
    EXPECT_EQ(HorseSingles::move(filed(clip)), filed(clip));

    // A name taken in "Horse Singles" is neither replaced nor renamed.
    const fs::path second = saveLoneCall("12.00.05pm horse call");
    writeFile(filed(second), "someone else's");
    EXPECT_EQ(HorseSingles::move(second), std::nullopt);
    EXPECT_EQ(readFile(filed(second)), "someone else's");
    EXPECT_TRUE(fs::exists(second));

    // Outside a day folder, or a day name that is not one, or no file: nothing.
    EXPECT_EQ(HorseSingles::move(saveClip(clips / "Routine", "a horse call", lone)), std::nullopt);
    EXPECT_EQ(HorseSingles::move(saveClip(clips / "2026-3-01", "a horse call", lone)), std::nullopt);
    EXPECT_EQ(HorseSingles::move(day / "missing horse call.flac"), std::nullopt);
}

TEST_F(HorseSinglesTest, ASiblingThatCannotMoveLeavesTheClipFiledAndIsLogged) {
    const fs::path clip = saveLoneCall();
    const fs::path sibling = saveSibling(clip);
    const fs::path siblingFiled = day / "Horse Singles" / "Siblings" / sibling.filename();
    fs::create_directories(CaptureLayout::metadataURL(siblingFiled).parent_path());
    writeFile(CaptureLayout::metadataURL(siblingFiled), "{}");

    Log::Capture log;
    EXPECT_EQ(HorseSingles::move(clip), std::nullopt);
    EXPECT_TRUE(fs::exists(filed(clip)));
    EXPECT_TRUE(fs::exists(sibling)) << "a sibling whose sidecar name is taken does not move";
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].rfind("[Burlix] single sibling move failed domain=", 0), 0u) << log.lines()[0];
}

TEST_F(HorseSinglesTest, OnlyATakenNameOrAProtectedPlaceIsRefusedForGood) {
    struct Case {
        const char* name;
        std::function<fs::path(HorseSinglesTest&)> make;  // the clip that cannot be filed
        bool forGood;
    };
    const std::vector<Case> cases = {
        {"its name taken", [](HorseSinglesTest& t) {
             const fs::path clip = t.saveLoneCall("a horse call");
             fs::create_directories(t.filed(clip).parent_path());
             writeFile(t.filed(clip), "taken");
             return clip;
         }, true},
        {"its sidecar's name taken", [](HorseSinglesTest& t) {
             const fs::path clip = t.saveLoneCall("b horse call");
             fs::create_directories(CaptureLayout::metadataURL(t.filed(clip)).parent_path());
             writeFile(CaptureLayout::metadataURL(t.filed(clip)), "{}");
             return clip;
         }, true},
        {"a sibling's name taken", [](HorseSinglesTest& t) {
             const fs::path clip = t.saveLoneCall("c horse call");
             const fs::path sibling = saveSibling(clip);
             const fs::path place = t.day / "Horse Singles" / "Siblings" / sibling.filename();
             fs::create_directories(place.parent_path());
             writeFile(place, "taken");
             return clip;
         }, true},
        {"in a backup area", [](HorseSinglesTest& t) {
             return saveClip(t.day / ".untrimmed" / "run", "d horse call", loneSidecar(5));
         }, false},  // not in a day folder at all: it may yet move back
        {"missing", [](HorseSinglesTest& t) { return t.day / "e horse call.flac"; }, false},
        {"free to file", [](HorseSinglesTest& t) { return t.saveLoneCall("f horse call"); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(HorseSingles::refusedForGood(c.make(*this)), c.forGood);
    }
}

TEST_F(HorseSinglesTest, TheBackfillFilesOnlyLoneHorseCallsLyingInADayFolder) {
    saveLoneCall("12.00.00pm horse call");
    saveLoneCall("12.00.10pm horse call");
    json::Value notLone = loneSidecar(5);
    notLone["sequence"]["outcome"] = "double";
    saveClip(day, "12.00.20pm horse call", notLone);
    json::Value cluck = loneSidecar(5);
    cluck["sound"] = "cluck";
    saveClip(day, "12.00.30pm horse call", cluck);
    saveClip(day, "12.00.40pm pop", loneSidecar(5));
    fs::remove(saveLoneCall("12.00.50pm horse call"));  // its sidecar without audio
    saveClip(clips / "Routine", "12.01.00pm horse call", loneSidecar(5));
    writeFile(day / ".metadata" / "12.01.10pm horse call.json", "not json");
    writeFile(day / "12.01.10pm horse call.flac", "fLaC");

    std::vector<std::pair<int, int>> progress;
    const auto counts =
        HorseSingles::backfill(clips, [&](int index, int total) { progress.emplace_back(index, total); },
                               [] { return false; });
    EXPECT_EQ(counts, (HorseSingles::BackfillCounts{2, 0}));
    EXPECT_EQ(progress, (std::vector<std::pair<int, int>>{{0, 2}, {1, 2}}));
    EXPECT_TRUE(fs::exists(day / "Horse Singles" / "12.00.00pm horse call.flac"));
    EXPECT_TRUE(fs::exists(day / "Horse Singles" / "12.00.10pm horse call.flac"));
    EXPECT_TRUE(fs::exists(day / "12.00.20pm horse call.flac"));

    // Filed clips are not found again; a stop before the first candidate moves nothing.
    saveLoneCall("12.02.00pm horse call");
    EXPECT_EQ(HorseSingles::backfill(clips, {}, [] { return true; }), (HorseSingles::BackfillCounts{0, 0}));
    EXPECT_EQ(HorseSingles::backfill(clips, {}, {}), (HorseSingles::BackfillCounts{1, 0}));
}

TEST_F(HorseSinglesTest, TheLockedMoveRefusesWhatItMustNotTouch) {
    const fs::path clip = saveLoneCall();
    const fs::path destination = filed(clip);

    // A protected backup area on either side: EPERM, nothing moved.
    const auto intoBackup = HorseSingles::moveWithSidecar(clip, day / ".untrimmed" / clip.filename());
    ASSERT_FALSE(intoBackup.has_value());
    EXPECT_EQ(intoBackup.error(), ClipFileError::posix(EPERM));

    // A version with no readable sidecar: EIO.
    const fs::path bare = day / "bare horse call.flac";
    writeFile(bare, "fLaC");
    const auto noSidecar = HorseSingles::moveWithSidecar(bare, day / "Horse Singles" / bare.filename(), 5.0);
    ASSERT_FALSE(noSidecar.has_value());
    EXPECT_EQ(noSidecar.error(), ClipFileError::posix(EIO));

    // A destination sidecar already there: refused before the audio moves.
    fs::create_directories(CaptureLayout::metadataURL(destination).parent_path());
    writeFile(CaptureLayout::metadataURL(destination), "{}");
    EXPECT_FALSE(HorseSingles::moveWithSidecar(clip, destination).has_value());
    EXPECT_TRUE(fs::exists(clip));
    EXPECT_FALSE(fs::exists(destination));
    EXPECT_EQ(readFile(CaptureLayout::metadataURL(destination)), "{}");
    EXPECT_TRUE(fs::exists(CaptureLayout::metadataURL(clip)));
}

}  // namespace
}  // namespace horse_singles_tests
}  // namespace burlix::test
