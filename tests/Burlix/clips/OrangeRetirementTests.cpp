#include "Burlix/clips/OrangeRetirement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Burlix/clips/ClipMetadataRecovery.h"
#include "Burlix/clips/FinderTags.h"
#include "Burlix/persistence/JournalClipReference.h"
#include "Burlix/persistence/PersistenceJournal.h"
#include "Platform/Dispatch.h"
#include "Platform/Log.h"
#include "Platform/XAttr.h"
#include "tests/BurlixCore/clips/ClipFileTools.h"
#include "tests/support/InstalledClipLocks.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace orange_retirement_tests {
namespace {

namespace fs = std::filesystem;
using Tags = std::vector<FinderTags::Tag>;
using Calls = std::vector<std::pair<std::int64_t, std::int64_t>>;

bool logged(const Log::Capture& log, const std::string& line) { return std::ranges::count(log.lines(), line) > 0; }

// Real tags on a real clip folder: loose clips are written in place, clips in a day folder go
// through the journal.
struct ClipTagPassTest : ::testing::Test {
    test::TempDir dir{"tag-passes"};
    fs::path root = dir / "Roviro Clips";
    fs::path day = root / "2026-12-01";
    std::unique_ptr<PersistenceJournal> journal;
    test::InstalledClipLocks locks;

    void SetUp() override {
        test::requireUserXattrs(dir.path());
        JournalClipReference::setFolderOverride(root);
        ClipMetadataRecovery::folderOverride = dir / "Recovery";
        fs::create_directories(day);
        journal = std::make_unique<PersistenceJournal>(dir / "Journal", PersistenceJournal::sharedMaximumBytes, false);
        FinderTags::registerJournalHandlers(*journal);
    }

    void TearDown() override {
        JournalClipReference::setFolderOverride(std::nullopt);
        ClipMetadataRecovery::folderOverride.reset();
    }

    // A file with its tags; a clip (".flac", not hidden) gets its sidecar, where journaled
    // changes leave their receipts.
    static fs::path put(const fs::path& file, const Tags& tags) {
        fs::create_directories(file.parent_path());
        test::writeFile(file, "audio");
        if (file.extension() == ".flac" && file.parent_path().filename().string().front() != '.') {
            fs::create_directories(file.parent_path() / ".metadata");
            test::writeFile(file.parent_path() / ".metadata" / file.filename().replace_extension(".json"), "{}");
        }
        if (!tags.empty()) {
            EXPECT_TRUE(XAttr::set(file, FinderTags::attributeName, *FinderTags::encode(tags)));
        }
        return file;
    }
    // The tags as the outside tools read them.
    static std::string toolTags(const fs::path& file) {
        return test::runTool("getfattr --absolute-names --only-values -n 'user.com.apple.metadata:_kMDItemUserTags' " +
                             test::quoted(file) + " | plistutil -i - -f xml")
            .output;
    }
    OrangeRetirement::Result retire(Calls* calls = nullptr, bool stop = false) {
        return OrangeRetirement::run(
            root,
            [calls](std::int64_t i, std::int64_t n) {
                if (calls) calls->emplace_back(i, n);
            },
            [stop] { return stop; }, journal.get());
    }
    FinderTags::RecolorResult recolor(Calls* calls = nullptr, bool stop = false) {
        return FinderTags::recolorAutomaticTags(
            root,
            [calls](std::int64_t i, std::int64_t n) {
                if (calls) calls->emplace_back(i, n);
            },
            [stop] { return stop; }, journal.get());
    }
};

TEST_F(ClipTagPassTest, BothPassesReportProgressEvery200FilesAndHonourAStopAtOnce) {
    const fs::path loose = root / "Loose";
    for (int i = 0; i < 450; ++i) put(loose / ("clip " + std::to_string(i) + ".flac"), {});
    const Calls every200{{0, 450}, {200, 450}, {400, 450}};
    Calls calls;
    EXPECT_EQ(retire(&calls), OrangeRetirement::Result{});
    EXPECT_EQ(calls, every200);
    calls.clear();
    EXPECT_EQ(recolor(&calls), FinderTags::RecolorResult{});
    EXPECT_EQ(calls, every200);

    put(loose / "clip 0.flac", {{"Orange", 2}, {"Korvath", 4}});
    calls.clear();
    EXPECT_EQ(retire(&calls, /*stop=*/true), OrangeRetirement::Result{});
    EXPECT_EQ(recolor(&calls, /*stop=*/true), FinderTags::RecolorResult{});
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(FinderTags::read(loose / "clip 0.flac"), (Tags{{"Orange", 2}, {"Korvath", 4}})) << "a stop before the first clip reads nothing";
}

TEST_F(ClipTagPassTest, OrangeLeavesEveryFileAtOnceAndOnlyOrangeLeaves) {
    const fs::path twice = put(day / "twice.flac", {{"Orange", 1}, {"Green", 2}, {"Orange", 7}, {"Keep", 0}});
    const fs::path sibling = put(day / "Siblings" / "twice \u00B7 USB.flac", {{"Orange", 0}});
    const fs::path speech = put(day / "speech.flac", {{"Speech", 7}, {"orange", 0}});
    const fs::path sidecar = put(day / ".metadata" / "notes.txt", {{"Orange", 0}});
    const fs::path backup = put(day / ".untrimmed" / "twice.flac", {{"Orange", 0}});
    const fs::path notes = put(root / "notes.txt", {{"Orange", 0}});

    Log::Capture log;
    const auto result = retire();
    EXPECT_EQ(result.removed, 3);
    EXPECT_TRUE(result.failed.empty());
    EXPECT_EQ(FinderTags::read(twice), (Tags{{"Green", 2}, {"Keep", 0}}));
    EXPECT_EQ(FinderTags::read(sibling), Tags{});
    EXPECT_EQ(FinderTags::read(notes), Tags{}) << "every regular file, not only clips";
    EXPECT_EQ(FinderTags::read(speech), (Tags{{"Speech", 7}, {"orange", 0}}));
    EXPECT_EQ(FinderTags::read(sidecar), (Tags{{"Orange", 0}})) << "hidden folders are not entered";
    EXPECT_EQ(FinderTags::read(backup), (Tags{{"Orange", 0}})) << "protected backups are never touched";
    const std::string tools = toolTags(twice);
    EXPECT_NE(tools.find("<string>Green\n2</string>"), std::string::npos) << tools;
    EXPECT_EQ(tools.find("Orange"), std::string::npos) << tools;
    EXPECT_TRUE(logged(log, "[Burlix] Orange removed from " + twice.string()));

    EXPECT_EQ(retire(), OrangeRetirement::Result{}) << "a second pass finds nothing";
}

TEST_F(ClipTagPassTest, RecolorChangesOnlyWrongAutomaticColoursInOneChange) {
    const fs::path both = put(day / "both.flac", {{"Korvath", 4}, {"Green", 2}, {"Speech", 7}, {"Korvath", 3}});
    const fs::path right = put(day / "right.flac", {{"Korvath", 1}});
    const fs::path lower = put(day / "lower.flac", {{"speech", 2}});
    const fs::path upper = put(day / "UPPER.FLAC", {{"Korvath", 4}});
    const fs::path hidden = put(day / ".staging" / "hidden.flac", {{"Korvath", 4}});
    const fs::path sibling = put(day / "Siblings" / "both \u00B7 USB.flac", {{"Canceled speech", 0}});

    EXPECT_EQ(recolor(), (FinderTags::RecolorResult{2, 0}));
    EXPECT_EQ(FinderTags::read(both), (Tags{{"Korvath", 1}, {"Green", 2}, {"Speech", 7}, {"Korvath", 1}}));
    EXPECT_EQ(FinderTags::read(sibling), (Tags{{"Canceled speech", 1}}));
    EXPECT_EQ(FinderTags::read(right), (Tags{{"Korvath", 1}}));
    EXPECT_EQ(FinderTags::read(lower), (Tags{{"speech", 2}}));
    EXPECT_EQ(FinderTags::read(upper), (Tags{{"Korvath", 4}})) << ".FLAC is not a clip";
    EXPECT_EQ(FinderTags::read(hidden), (Tags{{"Korvath", 4}}));
    const std::string tools = toolTags(both);
    EXPECT_NE(tools.find("<string>Korvath\n1</string>"), std::string::npos) << tools;
    EXPECT_NE(tools.find("<string>Speech\n7</string>"), std::string::npos) << tools;
    EXPECT_EQ(recolor(), FinderTags::RecolorResult{}) << "an up-to-date library is only read";
}

TEST_F(ClipTagPassTest, TheSweepWaits20SecondsThenComesBackEvery300) {
    auto clock = std::make_shared<ManualExecutor>();
    const fs::path clip = put(day / "a.flac", {{"Orange", 0}});
    Log::Capture log;
    SerialQueue queue("orange-test", clock);
    OrangeRetirement::startSweeping(queue.executor(), root, journal.get());

    clock->advance(19.9);
    EXPECT_EQ(FinderTags::read(clip), (Tags{{"Orange", 0}})) << "not at once";
    clock->advance(0.1);
    EXPECT_EQ(FinderTags::read(clip), Tags{});
    EXPECT_TRUE(logged(log, "[Burlix] Orange sweep: removed 1, failed 0"));

    put(day / "b.flac", {{"Orange", 0}});
    clock->advance(299.9);
    EXPECT_EQ(FinderTags::read(day / "b.flac"), (Tags{{"Orange", 0}}));
    clock->advance(0.1);
    EXPECT_EQ(FinderTags::read(day / "b.flac"), Tags{});

    const auto lines = log.lines().size();
    clock->advance(300);
    EXPECT_EQ(log.lines().size(), lines) << "a pass that finds nothing says nothing, and the chain goes on";
    put(day / "c.flac", {{"Orange", 0}});
    clock->advance(300);
    EXPECT_EQ(FinderTags::read(day / "c.flac"), Tags{});
}

}  // namespace
}  // namespace orange_retirement_tests
}  // namespace burlix
