#include "Burlix/clips/BackgroundClipPurge.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Burlix/clips/FinderTags.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "Platform/Log.h"
#include "Platform/XAttr.h"
#include "BurlixCore/support/TestRun.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TrashList.h"

namespace burlix {
namespace background_clip_purge_tests {
namespace {

namespace fs = std::filesystem;
using Result = BackgroundClipPurge::Result;

constexpr const char* dot = " \u00B7 ";

struct BackgroundClipPurgeTest : ::testing::Test {
    test::TempDir dir{"purge"};
    fs::path root = dir / "Roviro Clips";
    fs::path trash = BackgroundClipPurge::homeTrash();

    void SetUp() override {
        test::requireUserXattrs(dir.path());
        fs::remove_all(trash);  // each case starts with an empty Trash
    }

    fs::path background(const std::string& day) { return root / day / "Background"; }

    static void put(const fs::path& file, const std::string& contents) {
        fs::create_directories(file.parent_path());
        test::writeFile(file, contents);
    }
    // A clip with its sidecar, and a sibling clip with its sidecar for each microphone.
    static fs::path clip(const fs::path& folder, const std::string& stem, const std::vector<std::string>& mics = {}) {
        put(folder / (stem + ".flac"), "audio of " + stem);
        put(folder / ".metadata" / (stem + ".json"), "{}");
        for (const std::string& mic : mics) {
            const std::string sibling = stem + dot + mic;
            put(folder / "Siblings" / (sibling + ".flac"), "audio of " + sibling);
            put(folder / "Siblings" / ".metadata" / (sibling + ".json"), "{}");
        }
        return folder / (stem + ".flac");
    }
    static void tag(const fs::path& file, const std::string& name) {
        ASSERT_TRUE(XAttr::set(file, FinderTags::attributeName, *FinderTags::encode({{name, 0}})));
    }
    // Every file below `folder`, relative to it.
    static std::set<std::string> files(const fs::path& folder) {
        std::set<std::string> found;
        std::error_code error;
        for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
            if (!it->is_directory()) found.insert(fs::relative(it->path(), folder).string());
        }
        return found;
    }
    std::set<std::string> trashed() { return files(trash / "files"); }
    Result run(const std::function<bool()>& stop = [] { return false; },
               const std::function<void(int, int)>& progress = [](int, int) {}) {
        return BackgroundClipPurge::run(root, progress, stop);
    }
};

TEST_F(BackgroundClipPurgeTest, AFolderWithoutReviewedClipsGoesWhole) {
    for (int clips : {0, 2}) {
        SCOPED_TRACE(clips);
        fs::remove_all(root);
        fs::remove_all(trash);
        const fs::path folder = background("2026-12-01");
        fs::create_directories(folder);
        for (int index = 0; index < clips; ++index) clip(folder, "pop " + std::to_string(index), {"USB"});
        put(folder / "notes.txt", "not a clip");
        const std::int64_t bytes = BackgroundClipPurge::size(folder);

        EXPECT_EQ(run(), (Result{.moved = clips, .kept = 0, .failed = 0, .bytes = bytes}));
        EXPECT_FALSE(fs::exists(folder));
        EXPECT_EQ(files(trash / "files" / "Background").size(), 1u + 4u * static_cast<unsigned>(clips));
        EXPECT_TRUE(fs::exists(trash / "info" / "Background.trashinfo"));
    }
}

TEST_F(BackgroundClipPurgeTest, ReviewedClipsStayWithTheirFilesAndTheRestGo) {
    const fs::path folder = background("2026-12-01");
    clip(folder, "a pop", {"USB"});
    tag(clip(folder, "b pop", {"USB", "Lid"}), "Green");
    clip(folder, "c pop");
    // A sibling's verdict keeps its primary, which has none of its own; "A" must not take the
    // siblings of "A 2" along.
    clip(folder, "A", {"USB"});
    clip(folder, "A 2", {"USB"});
    tag(folder / "Siblings" / (std::string("A 2") + dot + "USB.flac"), "Red");
    const std::string sib = std::string("Siblings/");
    const std::set<std::string> staying{
        "b pop.flac", ".metadata/b pop.json", sib + "b pop" + dot + "USB.flac",
        sib + ".metadata/b pop" + dot + "USB.json", sib + "b pop" + dot + "Lid.flac",
        sib + ".metadata/b pop" + dot + "Lid.json", "A 2.flac", ".metadata/A 2.json",
        sib + "A 2" + dot + "USB.flac", sib + ".metadata/A 2" + dot + "USB.json"};
    std::int64_t leaving = 0;
    for (const std::string& file : files(folder)) {
        if (!staying.contains(file)) leaving += BackgroundClipPurge::size(folder / file);
    }

    EXPECT_EQ(run(), (Result{.moved = 3, .kept = 2, .failed = 0, .bytes = leaving}));
    std::set<std::string> left = files(folder);
    left.erase(".metadata/.tags.lock");
    EXPECT_EQ(left, staying);
    EXPECT_EQ(trashed(), (std::set<std::string>{"a pop.flac", "a pop.json", std::string("a pop") + dot + "USB.flac",
                                                std::string("a pop") + dot + "USB.json", "c pop.flac", "c pop.json",
                                                "A.flac", "A.json", std::string("A") + dot + "USB.flac",
                                                std::string("A") + dot + "USB.json"}));
}

TEST_F(BackgroundClipPurgeTest, ProtectedAndVanishedFilesCountAsMovedWithoutBytes) {
    const fs::path folder = background("2026-12-01");
    tag(clip(folder, "kept"), "Yellow");
    // A clip that is a link into a backup folder is protected; another vanishes mid-run.
    put(root / "2026-12-01" / ".untrimmed" / "backup.flac", "backup");
    fs::create_symlink(root / "2026-12-01" / ".untrimmed" / "backup.flac", folder / "linked.flac");
    clip(folder, "vanishing");
    int calls = 0;
    const auto stop = [&] {
        if (calls++ == 0) return false;  // the folder is listed first
        std::error_code ignored;
        fs::remove(folder / "vanishing.flac", ignored);
        fs::remove(folder / ".metadata" / "vanishing.json", ignored);
        return false;
    };
    Log::Capture log;

    EXPECT_EQ(run(stop), (Result{.moved = 2, .kept = 1, .failed = 0, .bytes = 0}));
    EXPECT_TRUE(fs::is_symlink(folder / "linked.flac"));
    EXPECT_EQ(test::readFile(root / "2026-12-01" / ".untrimmed" / "backup.flac"), "backup");
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(BackgroundClipPurgeTest, DaysGoOldestFirstAndAStopLeavesTheRest) {
    for (const char* day : {"2026-12-03", "2026-12-01", "2026-12-02", "notes", "2026-1-01"}) {
        clip(background(day), "x");
        tag(clip(background(day), "y"), "Green");
        clip(background(day), "z");
    }
    // Stop tests come before each folder and before each unreviewed clip: 1 + 2 per folder.
    struct Case {
        int answersBeforeStop;
        Result expected;
        std::vector<std::pair<int, int>> progress;
        std::set<std::string> movedDays;
    };
    const Case cases[] = {
        {0, {}, {}, {}},
        {2, {.moved = 1, .kept = 1}, {{0, 3}}, {"2026-12-01"}},
        {4, {.moved = 2, .kept = 2}, {{0, 3}, {1, 3}}, {"2026-12-01"}},
        {100, {.moved = 6, .kept = 3}, {{0, 3}, {1, 3}, {2, 3}}, {"2026-12-01", "2026-12-02", "2026-12-03"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answersBeforeStop);
        fs::remove_all(trash);
        for (const char* day : {"2026-12-03", "2026-12-01", "2026-12-02", "notes", "2026-1-01"}) {
            for (const char* stem : {"x", "z"}) {
                if (!fs::exists(background(day) / (std::string(stem) + ".flac"))) clip(background(day), stem);
            }
        }
        int answers = 0;
        std::vector<std::pair<int, int>> progress;
        Result result = run([&] { return answers++ >= c.answersBeforeStop; },
                            [&](int index, int count) { progress.emplace_back(index, count); });
        result.bytes = 0;
        EXPECT_EQ(result, c.expected);
        EXPECT_EQ(progress, c.progress);
        std::set<std::string> movedDays;
        for (const char* day : {"2026-12-03", "2026-12-01", "2026-12-02", "notes", "2026-1-01"}) {
            if (!fs::exists(background(day) / "x.flac") || !fs::exists(background(day) / "z.flac")) movedDays.insert(day);
        }
        EXPECT_EQ(movedDays, c.movedDays);
    }
}

TEST_F(BackgroundClipPurgeTest, UnlistableFoldersAreLoggedCountedAndLeftAlone) {
    // A Background (or Siblings) that is a file cannot be listed, even by root.
    put(background("2026-12-01"), "not a folder");
    clip(background("2026-12-02"), "a");
    put(background("2026-12-02") / "Siblings", "not a folder");
    clip(background("2026-12-03"), "b");
    Log::Capture log;

    EXPECT_EQ(run().failed, 2);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "[Burlix] Couldn't list " + background("2026-12-01").string() + "; leaving it",
                               "[Burlix] Couldn't list " + (background("2026-12-02") / "Siblings").string() + "; leaving it"}));
    EXPECT_TRUE(fs::exists(background("2026-12-02") / "a.flac"));
    EXPECT_FALSE(fs::exists(background("2026-12-03")));
    EXPECT_EQ(run(), Result{.failed = 2});  // nothing else changes on a second run
}

TEST_F(BackgroundClipPurgeTest, ATrashThatCannotBeMadeFailsTheClipsAndKeepsThem) {
    put(trash, "a file where the Trash should be");
    clip(background("2026-12-01"), "whole");
    tag(clip(background("2026-12-02"), "kept"), "Green");
    clip(background("2026-12-02"), "single");
    Log::Capture log;

    EXPECT_EQ(run(), (Result{.moved = 0, .kept = 1, .failed = 2, .bytes = 0}));
    EXPECT_TRUE(fs::exists(background("2026-12-01") / "whole.flac"));
    EXPECT_TRUE(fs::exists(background("2026-12-02") / "single.flac"));
    const std::string line = "[Burlix] background trash failed domain=2 code=" + std::to_string(ENOTDIR) + " detection=none";
    // The whole folder once, then the single clip and its sidecar.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{line, line, line}));
}

TEST_F(BackgroundClipPurgeTest, AProtectedOrMissingRootDoesNothing) {
    clip(background("2026-12-01"), "a");
    int calls = 0;
    const auto counting = [&](int, int) { ++calls; };
    EXPECT_EQ(BackgroundClipPurge::run(dir / "missing", counting, [] { return false; }), Result{});
    const fs::path backup = dir / ".untrimmed" / "clips";
    fs::create_directories(backup);
    fs::rename(root, backup);
    EXPECT_EQ(BackgroundClipPurge::run(backup, counting, [] { return false; }), Result{});
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(fs::exists(backup / "2026-12-01" / "Background" / "a.flac"));
}

// A generated library: afterwards exactly the reviewed clips remain, and the Trash (as an outside
// tool reads it) holds the rest.
TEST_F(BackgroundClipPurgeTest, APurgedLibraryKeepsExactlyTheReviewedClips) {
    std::set<std::string> reviewed;
    std::set<std::string> expectedTrash;
    for (int day = 1; day <= 3; ++day) {
        const std::string name = "2026-11-0" + std::to_string(day);
        const fs::path folder = background(name);
        for (int index = 0; index < 4; ++index) {
            const std::string stem = "clip " + std::to_string(index);
            const fs::path made = clip(folder, stem, {"USB"});
            if (day != 2 && index % 2 == 0) {
                tag(made, index == 0 ? "Green" : "Yellow");
                reviewed.insert(made.string());
            } else if (day != 2) {
                expectedTrash.insert(made.string());
                expectedTrash.insert(CaptureLayout::metadataURL(made).string());
                const fs::path sibling = folder / "Siblings" / (stem + dot + "USB.flac");
                expectedTrash.insert(sibling.string());
                expectedTrash.insert(CaptureLayout::metadataURL(sibling).string());
            }
        }
        if (day == 2) expectedTrash.insert(folder.string());
    }

    Result result = run();
    EXPECT_GT(result.bytes, 0);
    result.bytes = 0;
    EXPECT_EQ(result, (Result{.moved = 8, .kept = 4, .failed = 0}));
    std::set<std::string> left;
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
        if (it->path().extension() == ".flac" && it->path().parent_path().filename() == "Background") {
            left.insert(it->path().string());
        }
    }
    EXPECT_EQ(left, reviewed);
    EXPECT_EQ(test::trashListPaths(TestRun::applicationSupport(), root), expectedTrash);
}

TEST(BackgroundClipPurgeStatus, TheLineNamesWhatMovedWhatStayedAndWhatFailed) {
    struct Row {
        BackgroundClipPurge::Result result;
        const char* line;
    };
    const Row rows[] = {
        {{0, 0, 0, 0}, "Nothing to trash"},
        {{0, 3, 0, 0}, "Nothing to trash"},
        {{2, 0, 0, 8'192}, "Moved 2 clips \u00B7 8 KB to the Trash"},
        {{5, 2, 1, 1'500'000}, "Moved 5 clips \u00B7 1.5 MB to the Trash \u00B7 kept 2 tagged \u00B7 1 failed"},
        {{0, 0, 3, 0}, "Moved 0 clips \u00B7 Zero KB to the Trash \u00B7 3 failed"},
        // Only the moved count is grouped; kept and failed are written plain.
        {{12'345, 2'500, 1'200, 0}, "Moved 12,345 clips \u00B7 Zero KB to the Trash \u00B7 kept 2500 tagged \u00B7 1200 failed"},
    };
    ::setenv("LC_ALL", "en_US.UTF-8", 1);
    for (const Row& row : rows) EXPECT_EQ(BackgroundClipPurge::statusLine(row.result), row.line);
    ::unsetenv("LC_ALL");
}

}  // namespace
}  // namespace background_clip_purge_tests
}  // namespace burlix
