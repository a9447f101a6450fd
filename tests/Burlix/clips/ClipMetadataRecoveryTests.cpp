#include "Burlix/clips/ClipMetadataRecovery.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "Burlix/clips/ClipMetadataSync.h"
#include "Burlix/clips/FinderTags.h"
#include "Platform/Dispatch.h"
#include "Platform/Files.h"
#include "Platform/Log.h"
#include "Platform/Uuid.h"
#include "Platform/XAttr.h"
#include "Burlix/clips/ClipRetentionMaintenance.h"
#include "Burlix/persistence/JournalClipReference.h"
#include "tests/support/HelperProcess.h"
#include "tests/support/InstalledClipLocks.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace clip_metadata_recovery_tests {
namespace {

namespace fs = std::filesystem;
namespace Recovery = ClipMetadataRecovery;
using Recovery::RecoveryError;

// A clip in a day folder with a sidecar, and a recovery folder beside the clip library.
class RecoveryCopies : public ::testing::Test {
protected:
    void SetUp() override {
        test::requireUserXattrs(root_.path());
        Recovery::folderOverride = root_ / "Support" / "FLACRecovery";
        Recovery::now = [] { return Clock::Date(std::chrono::seconds(1'800'000'000)); };
        fs::create_directories(clip_.parent_path() / ".metadata");
        test::writeFile(clip_, "old audio");
        test::writeFile(clip_.parent_path() / ".metadata" / "pop.json", "{}");
        ASSERT_TRUE(FinderTags::write({{"Yellow", 5}}, clip_));
    }
    void TearDown() override {
        Recovery::folderOverride.reset();
        Recovery::now = nullptr;
    }
    fs::path recoveryFolder() const { return *Recovery::folderOverride; }
    nlohmann::json index() const {
        return nlohmann::json::parse(*readFileContents(recoveryFolder() / Recovery::indexFileName, 1 << 20));
    }
    void writeIndexOf(int entries) {
        nlohmann::json array = nlohmann::json::array();
        for (int n = 0; n < entries; ++n) {
            array.push_back({{"id", Uuid::random().uuidString()}, {"clipPath", "/x.flac"}, {"inode", 1}, {"device", 1},
                             {"digest", "0"}, {"stableSince", 0.0}});
        }
        fs::create_directories(recoveryFolder());
        test::writeFile(recoveryFolder() / Recovery::indexFileName, array.dump());
    }
    // A staged new file swapped into the clip's place; the displaced file is then at the
    // returned path.
    fs::path swapInNewFile(const std::vector<FinderTags::Tag>& tags) {
        const fs::path staged = clip_.parent_path() / ".staged.flac";
        EXPECT_TRUE(copyWithMetadata(clip_, staged));
        test::writeFile(staged, "new audio");
        EXPECT_TRUE(FinderTags::write(tags, staged));
        EXPECT_TRUE(exchangePaths(staged, clip_));
        return staged;
    }

    test::TempDir root_{"recovery"};
    fs::path clip_ = root_ / "Clips" / "2026-12-12" / "pop.flac";
};

TEST_F(RecoveryCopies, PrepareMakesThePrivateFolderAndRefusesAFullOne) {
    auto copy = Recovery::prepare(clip_, 9);
    ASSERT_TRUE(copy) << Recovery::name(copy.error());
    EXPECT_EQ(copy->parent_path(), fs::weakly_canonical(recoveryFolder()));
    EXPECT_FALSE(fs::exists(*copy)) << "nothing is written yet";
    EXPECT_EQ(fs::status(recoveryFolder()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_FALSE(Recovery::hasRetainedCopy(clip_).value());

    writeIndexOf(511);
    EXPECT_TRUE(Recovery::prepare(clip_, 9)) << "511 copies take one more";
    EXPECT_EQ(Recovery::prepare(clip_, Recovery::maximumBytes + 1).error(), RecoveryError::capacity);
    EXPECT_EQ(Recovery::prepare(clip_, -1).error(), RecoveryError::capacity);
    writeIndexOf(512);
    EXPECT_EQ(Recovery::prepare(clip_, 0).error(), RecoveryError::capacity);
    EXPECT_EQ(Recovery::status()["maximumCount"], 512);
}

TEST_F(RecoveryCopies, AFolderInsideTheClipsFolderIsUnsafe) {
    for (const fs::path& unsafe : {clip_.parent_path(), clip_.parent_path() / "Recovery"}) {
        SCOPED_TRACE(unsafe);
        Recovery::folderOverride = unsafe;
        EXPECT_EQ(Recovery::prepare(clip_, 1).error(), RecoveryError::unsafeLocation);
    }
    const fs::path shm = fs::path("/dev/shm") / ("burlix-recovery-" + Uuid::random().uuidString());
    struct stat here{}, there{};
    if (::stat("/dev/shm", &there) == 0 && ::stat(root_.path().c_str(), &here) == 0 && here.st_dev != there.st_dev) {
        Recovery::folderOverride = shm;
        EXPECT_EQ(Recovery::prepare(clip_, 1).error(), RecoveryError::differentVolume);
        fs::remove_all(shm);
    }
}

TEST_F(RecoveryCopies, ATagChangeKeepsTheDisplacedFileAsASupersededCopy) {
    const Recovery::Attributes before = *ClipMetadataSync::checkedExtendedAttributes(clip_);
    auto copy = Recovery::prepare(clip_, 9);
    ASSERT_TRUE(copy);
    const fs::path displaced = swapInNewFile({{"Red", 6}});
    auto kept = Recovery::retain(*copy, displaced, clip_, false, before);
    ASSERT_TRUE(kept);
    EXPECT_TRUE(*kept) << "only the expected tag change differs";
    EXPECT_FALSE(fs::exists(displaced));
    EXPECT_EQ(*readFileContents(*copy, 100), "old audio");
    const nlohmann::json entry = index().at(0);
    EXPECT_EQ(entry["superseded"], true);
    EXPECT_EQ(entry["conflict"], false);
    EXPECT_EQ(entry["retainedTags"], nlohmann::json::array({"Yellow"}));
    EXPECT_EQ(entry["clipPath"], clip_.string());
    EXPECT_EQ(entry["stableSince"], 1'800'000'000.0 - 978'307'200.0);
    EXPECT_EQ(nlohmann::json::parse(*readFileContents(clip_.parent_path() / ".metadata" / "pop.json", 1000)),
              nlohmann::json::object())
        << "no conflict recorded";
    EXPECT_TRUE(Recovery::hasRetainedCopy(clip_).value());
    EXPECT_EQ(Recovery::status()["count"], 1);
    EXPECT_EQ(Recovery::status()["bytes"], 9);
}

TEST_F(RecoveryCopies, AnUnexpectedDifferenceIsAConflictInTheTagHistory) {
    auto copy = Recovery::prepare(clip_, 9);
    ASSERT_TRUE(copy);
    const fs::path displaced = swapInNewFile({{"Green", 2}});
    EXPECT_FALSE(Recovery::retain(*copy, displaced, clip_, false, std::nullopt).value());
    EXPECT_EQ(index().at(0)["conflict"], true);
    EXPECT_EQ(index().at(0)["superseded"], false);
    const nlohmann::json sidecar = nlohmann::json::parse(*readFileContents(clip_.parent_path() / ".metadata" / "pop.json", 1000));
    ASSERT_EQ(sidecar["tagHistory"].size(), 1u);
    EXPECT_EQ(sidecar["tagHistory"][0]["source"], "conflict");
    EXPECT_EQ(sidecar["tagHistory"][0]["tags"], nlohmann::json::array({"Green"}));
    EXPECT_EQ(sidecar["tagHistory"][0]["retainedTags"], nlohmann::json::array({"Yellow"}));
}

TEST_F(RecoveryCopies, ACopyDivergesOnceItChangesOrWasAConflict) {
    const Recovery::Attributes before = *ClipMetadataSync::checkedExtendedAttributes(clip_);
    auto copy = Recovery::prepare(clip_, 9);
    ASSERT_TRUE(copy);
    ASSERT_TRUE(Recovery::retain(*copy, swapInNewFile({{"Red", 6}}), clip_, false, before));
    EXPECT_EQ(Recovery::hasDivergentCopy(clip_), false) << "differs from the clip only as expected";
    // Asking again about an unchanged copy writes nothing: the index stays the same file.
    struct stat indexBefore{}, indexAfter{};
    ASSERT_EQ(::stat((recoveryFolder() / Recovery::indexFileName).c_str(), &indexBefore), 0);
    EXPECT_EQ(Recovery::hasDivergentCopy(clip_), false);
    ASSERT_EQ(::stat((recoveryFolder() / Recovery::indexFileName).c_str(), &indexAfter), 0);
    EXPECT_EQ(indexAfter.st_ino, indexBefore.st_ino);
    test::writeFile(root_ / "other.flac", "audio");
    EXPECT_EQ(Recovery::hasDivergentCopy(root_ / "other.flac"), false) << "no copy of its own";

    Recovery::now = [] { return Clock::Date(std::chrono::seconds(1'800'000'100)); };
    ASSERT_TRUE(XAttr::set(*copy, "note", "changed"));
    EXPECT_EQ(Recovery::hasDivergentCopy(clip_), true);
    EXPECT_EQ(index().at(0)["conflict"], true);
    EXPECT_EQ(index().at(0)["stableSince"], 1'800'000'100.0 - 978'307'200.0);
    EXPECT_EQ(Recovery::hasDivergentCopy(clip_), true) << "a conflict stays divergent while it differs";

    fs::remove(*copy);
    EXPECT_EQ(Recovery::hasDivergentCopy(clip_).error(), RecoveryError::unavailable) << "a listed copy that is gone";
}

TEST_F(RecoveryCopies, AnAnchoredCopyKeepsTheInodeAndTheDisplacedNameGoes) {
    auto copy = Recovery::prepare(clip_, 9);
    ASSERT_TRUE(copy);
    struct stat original{};
    ASSERT_EQ(::stat(clip_.c_str(), &original), 0);
    ASSERT_TRUE(Recovery::anchorBeforeSwap(*copy, clip_));
    EXPECT_EQ(index().size(), 1u);
    const fs::path displaced = swapInNewFile({{"Yellow", 5}});
    EXPECT_TRUE(Recovery::retain(*copy, displaced, clip_, false, std::nullopt).value());
    struct stat kept{};
    ASSERT_EQ(::stat(copy->c_str(), &kept), 0);
    EXPECT_EQ(kept.st_ino, original.st_ino);
    EXPECT_EQ(kept.st_nlink, 1u) << "the displaced name was unlinked, not renamed over the anchor";
    EXPECT_FALSE(fs::exists(displaced));
    EXPECT_EQ(index().size(), 1u) << "the anchor's entry is replaced";
}

TEST_F(RecoveryCopies, AFolderNotAsItsIndexSaysIsCorrupt) {
    auto copy = Recovery::prepare(clip_, 9);
    ASSERT_TRUE(copy);
    test::writeFile(recoveryFolder() / "STRAY.FLAC", "x");
    EXPECT_EQ(Recovery::hasRetainedCopy(clip_).error(), RecoveryError::corrupt);
    fs::remove(recoveryFolder() / "STRAY.FLAC");

    const std::string id = Uuid::random().uuidString();
    nlohmann::json twice = nlohmann::json::array();
    for (int n = 0; n < 2; ++n) {
        twice.push_back({{"id", id}, {"clipPath", "/x"}, {"inode", 1}, {"device", 1}, {"digest", "0"}, {"stableSince", 0}});
    }
    test::writeFile(recoveryFolder() / Recovery::indexFileName, twice.dump());
    EXPECT_EQ(Recovery::prepare(clip_, 1).error(), RecoveryError::corrupt);
    EXPECT_EQ(Recovery::hasRetainedCopy(clip_).error(), RecoveryError::corrupt);

    fs::remove(recoveryFolder() / Recovery::indexFileName);
    fs::create_symlink("elsewhere", recoveryFolder() / Recovery::indexFileName);
    EXPECT_EQ(Recovery::prepare(clip_, 1).error(), RecoveryError::unavailable);
}

TEST_F(RecoveryCopies, AnIndexThatDoesNotDecodeIsSetAsideWithItsCopies) {
    auto copy = Recovery::prepare(clip_, 9);
    ASSERT_TRUE(copy);
    test::writeFile(*copy, "kept");
    test::writeFile(recoveryFolder() / Recovery::indexFileName, "{\"not\": \"a list\"}");
    ASSERT_TRUE(Recovery::prepare(clip_, 1)) << "a fresh folder starts";
    std::vector<fs::path> aside;
    for (const auto& item : fs::directory_iterator(recoveryFolder().parent_path())) {
        if (item.path().filename().string().starts_with("FLACRecovery-damaged-")) aside.push_back(item.path());
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(fs::exists(aside[0] / copy->filename())) << "its copies are kept";
}

// The maintenance over retained copies, with a clock the test moves.
class RecoveryMaintenance : public RecoveryCopies {
protected:
    void SetUp() override {
        RecoveryCopies::SetUp();
        Recovery::now = [this] { return Clock::Date(std::chrono::seconds(start_ + elapsed_)); };
    }
    // A tag change from Yellow to `tags`, its displaced file kept.
    fs::path changeTags(const std::vector<FinderTags::Tag>& tags, bool expected) {
        const Recovery::Attributes before = *ClipMetadataSync::checkedExtendedAttributes(clip_);
        auto copy = Recovery::prepare(clip_, 9);
        EXPECT_TRUE(copy);
        const fs::path displaced = swapInNewFile(tags);
        EXPECT_TRUE(Recovery::retain(*copy, displaced, clip_, false, expected ? std::optional(before) : std::nullopt));
        return *copy;
    }
    nlohmann::json sidecar() const {
        return nlohmann::json::parse(*readFileContents(clip_.parent_path() / ".metadata" / "pop.json", 10000));
    }

    test::InstalledClipLocks locks_{[this](const fs::path& at) { return at == movedFrom_ ? movedTo_ : at; }};
    std::int64_t start_ = 1'800'000'000;
    std::int64_t elapsed_ = 0;
    fs::path movedFrom_, movedTo_;
};

TEST_F(RecoveryMaintenance, ACopyGoesAfterADayWhenItEqualsItsClipOrWasSuperseded) {
    struct Case {
        const char* name;
        std::vector<FinderTags::Tag> tags;
        bool expected;
        bool removed;
    };
    const std::vector<Case> cases = {
        {"same attributes", {{"Yellow", 5}}, false, true},
        {"superseded by the expected change", {{"Red", 6}}, true, true},
        {"an unexpected difference", {{"Red", 6}}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(FinderTags::write({{"Yellow", 5}}, clip_));
        const fs::path copy = changeTags(c.tags, c.expected);
        elapsed_ += 86399;
        Recovery::maintain();
        EXPECT_TRUE(fs::exists(copy)) << "not a day yet";
        elapsed_ += 1;
        Recovery::maintain();
        EXPECT_EQ(!fs::exists(copy), c.removed);
        EXPECT_EQ(index().size(), c.removed ? 0u : 1u);
        EXPECT_EQ(Recovery::status()["count"], c.removed ? 0 : 1);
        fs::remove(copy);
        test::writeFile(recoveryFolder() / Recovery::indexFileName, "[]");
    }
}

TEST_F(RecoveryMaintenance, ACopyTheUserChangedBecomesAConflictAndWaitsAgain) {
    const fs::path copy = changeTags({{"Yellow", 5}}, false);
    ASSERT_TRUE(FinderTags::write({{"Green", 2}}, copy));
    elapsed_ += 100;
    Recovery::maintain();
    const nlohmann::json entry = index().at(0);
    EXPECT_EQ(entry["conflict"], true);
    EXPECT_EQ(entry["stableSince"], double(start_ + 100) - 978'307'200.0);
    EXPECT_EQ(entry["retainedTags"], nlohmann::json::array({"Green"}));
    const nlohmann::json last = sidecar()["tagHistory"].back();
    EXPECT_EQ(last["source"], "conflict");
    EXPECT_EQ(last["tags"], nlohmann::json::array({"Yellow"}));
    EXPECT_EQ(last["retainedTags"], nlohmann::json::array({"Green"}));
    elapsed_ += 86400 * 3;
    Recovery::maintain();
    EXPECT_TRUE(fs::exists(copy)) << "a copy in conflict that differs from its clip stays";
    // The user restores the copy's tags on the clip: then it may go.
    ASSERT_TRUE(FinderTags::write({{"Green", 2}}, clip_));
    Recovery::maintain();
    EXPECT_FALSE(fs::exists(copy));
}

TEST_F(RecoveryMaintenance, MovedClipsAreFollowedAndReplacedCopiesLeftAlone) {
    const fs::path copy = changeTags({{"Yellow", 5}}, false);
    // The clip moves to another folder; the index knows.
    movedFrom_ = clip_;
    movedTo_ = root_ / "Clips" / "2026-12-12" / "Rejected" / "pop.flac";
    fs::create_directories(movedTo_.parent_path() / ".metadata");
    fs::rename(clip_, movedTo_);
    fs::rename(clip_.parent_path() / ".metadata" / "pop.json", movedTo_.parent_path() / ".metadata" / "pop.json");
    elapsed_ += 86400;
    Recovery::maintain();
    EXPECT_FALSE(fs::exists(copy)) << "judged against the clip at its new place";

    movedFrom_.clear();
    fs::rename(movedTo_, clip_);
    fs::rename(movedTo_.parent_path() / ".metadata" / "pop.json", clip_.parent_path() / ".metadata" / "pop.json");
    const fs::path second = changeTags({{"Yellow", 5}}, false);
    fs::remove(second);
    test::writeFile(second, "someone else's");
    elapsed_ += 86400 * 2;
    Recovery::maintain();
    EXPECT_TRUE(fs::exists(second)) << "another file under the copy's name is not touched";
    EXPECT_EQ(index().size(), 1u);
}

// The clip of a missed call, in its folder under the day's "Missed".
class RecoveryMaintenanceOfAMissedCall : public RecoveryMaintenance {
protected:
    RecoveryMaintenanceOfAMissedCall() { clip_ = root_ / "Clips" / "2026-12-12" / "Missed" / "9.40.00pm missed" / "pop.flac"; }
};

// A missed call's folder is renamed as a whole after what was found in it, so the folder whose
// lock the pass would take first is gone. The pass finds the clip at its new place, through this
// run's clip index or, for a rename of an earlier run, through the address its sidecar kept,
// rather than failing on the clip at every launch.
TEST_F(RecoveryMaintenanceOfAMissedCall, AClipWhoseWholeFolderWasRenamedIsFollowed) {
    const fs::path folder = clip_.parent_path();
    const fs::path renamed = folder.parent_path() / "9.40.00pm \u00b7 1 new";
    for (const bool thisRun : {true, false}) {
        SCOPED_TRACE(thisRun ? "renamed in this run" : "renamed by an earlier run");
        const fs::path copy = changeTags({{"Yellow", 5}}, false);
        if (!thisRun) JournalClipReference::setFolderOverride(root_ / "Clips");
        ASSERT_TRUE(JournalClipReference::preserveAddress(clip_));
        fs::rename(folder, renamed);
        if (thisRun) {
            movedFrom_ = clip_;
            movedTo_ = renamed / clip_.filename();
        }
        Log::Capture log;
        elapsed_ += 86400;
        Recovery::maintain();
        EXPECT_FALSE(fs::exists(copy)) << "judged against the clip in its renamed folder";
        for (const std::string& line : log.lines()) {
            EXPECT_EQ(line.find("metadata-recovery-maintenance-failed"), std::string::npos) << line;
        }
        JournalClipReference::setFolderOverride(std::nullopt);
        movedFrom_.clear();
        fs::rename(renamed, folder);
        test::writeFile(recoveryFolder() / Recovery::indexFileName, "[]");
    }
}

// Two missed calls of one second stood in turn in a folder of the same name, and each folder
// was renamed after what was found in it: both clips remember the old place. The copy kept for
// the first is judged against the first, found through the capture that wrote it, rather than
// given up at every launch for a place that names two clips (or judged against the other).
TEST_F(RecoveryMaintenanceOfAMissedCall, AClipThatLeftAPlaceAnotherClipAlsoLeftIsFoundByItsCapture) {
    const fs::path folder = clip_.parent_path();
    const auto sidecarOf = [](const fs::path& clip) { return clip.parent_path() / ".metadata" / "pop.json"; };
    const std::string first = Uuid::random().uuidString();
    test::writeFile(sidecarOf(clip_), nlohmann::json{{"captureJournalID", first}}.dump());
    JournalClipReference::setFolderOverride(root_ / "Clips");
    const fs::path copy = changeTags({{"Yellow", 5}}, false);
    EXPECT_EQ(index().at(0)["captureJournalID"], first);
    ASSERT_TRUE(JournalClipReference::preserveAddress(clip_));
    const fs::path firstFolder = folder.parent_path() / "9.40.00pm \u00b7 1 new";
    fs::rename(folder, firstFolder);

    // The second call, in a folder of the first one's old name: the same tags, another capture.
    fs::create_directories(folder / ".metadata");
    ASSERT_TRUE(copyWithMetadata(firstFolder / clip_.filename(), clip_));
    ASSERT_TRUE(FinderTags::write({{"Green", 2}}, clip_));
    test::writeFile(sidecarOf(clip_), nlohmann::json{{"captureJournalID", Uuid::random().uuidString()}}.dump());
    ASSERT_TRUE(JournalClipReference::preserveAddress(clip_));
    fs::rename(folder, folder.parent_path() / "9.40.00pm (2) \u00b7 1 new");

    Log::Capture log;
    elapsed_ += 86400;
    Recovery::maintain();
    JournalClipReference::setFolderOverride(std::nullopt);
    EXPECT_FALSE(fs::exists(copy)) << "judged against the first call, which carries the copy's tags";
    for (const std::string& line : log.lines()) {
        EXPECT_EQ(line.find("metadata-recovery-maintenance-failed"), std::string::npos) << line;
    }
}

TEST_F(RecoveryMaintenance, AFullFolderIsMaintainedOnceBeforeTheRetry) {
    const fs::path copy = changeTags({{"Yellow", 5}}, false);
    elapsed_ += 86400;
    int attempts = 0;
    auto result = Recovery::withCapacityRetry(
        [&]() -> std::expected<int, RecoveryError> {
            ++attempts;
            if (fs::exists(copy)) return std::unexpected(RecoveryError::capacity);
            return 7;
        },
        [](RecoveryError error) { return error == RecoveryError::capacity; });
    EXPECT_EQ(result, 7);
    EXPECT_EQ(attempts, 2);
}

// A refusal on the main thread that starts a maintenance in the background, in a fresh process:
// `main` refuses once and ends while that pass may still run; the exit handler, registered before
// (so run after the statics made later are destroyed), is refused again, waits for the passes
// as the quit does and reads the status they published: 0 when it is counted.
const bool refusalAtExitRegistered = test::HelperProcess::add("recovery-refusal-at-exit", [](const std::vector<std::string>& arguments) {
    static auto refuse = [] {
        return Recovery::withCapacityRetry([]() -> std::expected<int, RecoveryError> { return std::unexpected(RecoveryError::capacity); },
                                           [](RecoveryError error) { return error == RecoveryError::capacity; });
    };
    Recovery::folderOverride = fs::path(arguments.at(0));
    std::atexit([] {
        const bool refused = !refuse();
        Recovery::maintenanceThreads().stopAndWait();
        std::_Exit(refused && !Recovery::status().contains("error") ? 0 : 5);
    });
    MainActor::install(std::make_shared<ManualExecutor>());
    return refuse() ? 3 : 4;  // the exit handler decides
});

TEST(RecoveryMaintenanceAtExit, APassStartedInTheBackgroundNeverMeetsTheExitsDestroyedStatics) {
    ASSERT_TRUE(refusalAtExitRegistered);
    test::TempDir root("recovery");
    test::HelperProcess helper("recovery-refusal-at-exit", {(root / "FLACRecovery").string()});
    ASSERT_TRUE(helper.started());
    EXPECT_EQ(helper.wait(), 0);
}

TEST(ClipRetentionMaintenanceTimer, RunsAtOnceThenHourlyAndStartsOnce) {
    auto executor = std::make_shared<ManualExecutor>();
    int runs = 0;
    ClipRetentionMaintenance maintenance(3600, [&] { ++runs; }, executor);
    maintenance.start();
    maintenance.start();
    executor->runUntilIdle();
    EXPECT_EQ(runs, 1);
    executor->advance(3599);
    EXPECT_EQ(runs, 1);
    executor->advance(1);
    EXPECT_EQ(runs, 2);
    maintenance.stop();
    executor->advance(7200);
    EXPECT_EQ(runs, 2);
}

TEST(RecoveryDigest, DigestsAndTagNamesFollowTheAttributes) {
    const Recovery::Attributes some = {{"b", "2"}, {"a", std::string("\0\1", 2)}};
    EXPECT_EQ(Recovery::digest(some).size(), 64u);
    EXPECT_NE(Recovery::digest(some), Recovery::digest({{"b", "2"}}));
    EXPECT_EQ(Recovery::digest({}), Recovery::digest({}));
    const Recovery::Attributes tagged = {{FinderTags::attributeName, *FinderTags::encode({{"Red", 6}, {"Mine", 0}, {"Green", 2}})}};
    EXPECT_EQ(Recovery::tagNames(tagged).value(), (std::vector<std::string>{"Green", "Red"}));
    EXPECT_EQ(Recovery::tagNames({{FinderTags::attributeName, "junk"}}).error(), RecoveryError::corrupt);
}

}  // namespace
}  // namespace clip_metadata_recovery_tests
}  // namespace burlix
