#include "Burlix/clips/BlockedClipCounts.h"

#include <gtest/gtest.h>

#include "Burlix/clips/SpeechDropoutCapture.h"
#include "BurlixCore/sound/RoviroSoundRegistry.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace blocked_clip_counts_tests {
namespace {

namespace fs = std::filesystem;
using Count = BlockedClipCounts::Count;
using Counts = BlockedClipCounts::Counts;

struct BlockedClipCountsTest : ::testing::Test {
    test::TempDir dir{"blocked"};
    fs::path root = dir / "Roviro Clips";
    void put(const fs::path& relative) {
        fs::create_directories((root / relative).parent_path());
        test::writeFile(root / relative, "");
    }
};

TEST_F(BlockedClipCountsTest, NamesCountForTheFirstSoundWhoseWordsStandBetweenSpaces) {
    RoviroSoundRegistry::shared().registerLabels({"snap"});
    struct Case {
        const char* name;
        const char* sound;  // null: not counted
    };
    const Case cases[] = {
        {"10-00-00 pop blocked.flac", "pop"},
        {"10-00-01 a horse call b.flac", "horse_call"},
        {"10-00-02 a horse_call b.flac", nullptr},  // the raw name is not the words
        {"10-00-03 hiss pop both.flac", "pop"},     // pop comes first in the catalogue
        {"10-00-04 bell2 bell x.flac", "bell"},
        {"10-00-05 x pop.flac", nullptr},           // words directly before the extension
        {"pop 10-00-06.flac", nullptr},             // words at the very start
        {"10-00-07 a pop b.FLAC", nullptr},         // the extension is case-sensitive
        {"10-00-08 a pop b.json", nullptr},
        {"10-00-09 a snap b.flac", "snap"},         // sounds of loaded models come after
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root);
        put(fs::path("2026-12-12") / "Blocked" / c.name);
        Counts expected;
        if (c.sound) expected[RoviroSound(c.sound)] = Count{.today = 1, .total = 1};
        EXPECT_EQ(BlockedClipCounts::scan(root, "2026-12-12"), expected);
    }
}

TEST_F(BlockedClipCountsTest, TodayAndTotalOverDayFoldersOnly) {
    put("2026-12-12/Blocked/a pop 1.flac");
    put("2026-12-12/Blocked/a cluck 1.flac");
    put("2026-12-11/Blocked/a pop 2.flac");
    put("2026-12-10/Blocked/a pop 3.flac");
    put("2026-12-10/Blocked/deeper/a pop 4.flac");  // below Blocked: not counted
    put("2026-12-10/Rejected/a pop 5.flac");
    put("misc/Blocked/a pop 6.flac");               // not a day folder
    put("2026-12-09/Blocked");                      // a file where the folder should be
    EXPECT_EQ(BlockedClipCounts::scan(root, "2026-12-12"),
              (Counts{{RoviroSound("pop"), Count{.today = 1, .total = 3}},
                      {RoviroSound("cluck"), Count{.today = 1, .total = 1}}}));
    EXPECT_EQ(BlockedClipCounts::scan(root, "2026-12-13"), (Counts{{RoviroSound("pop"), Count{.today = 0, .total = 3}},
                                                                   {RoviroSound("cluck"), Count{.today = 0, .total = 1}}}));
    EXPECT_TRUE(BlockedClipCounts::scan(dir / "missing", "2026-12-12").empty());
}

TEST_F(BlockedClipCountsTest, SpeechDropoutsCountEveryClipOfTheirFolders) {
    put("2026-12-12/Speech Dropouts/speech dropout 1.flac");
    put("2026-12-12/Speech Dropouts/speech dropout 1.FLAC");
    put("2026-12-11/Speech Dropouts/anything.flac");
    put("2026-12-11/Blocked/a pop b.flac");
    EXPECT_EQ(SpeechDropoutCapture::count(root, "2026-12-12"), (Count{.today = 1, .total = 2}));
    EXPECT_EQ(SpeechDropoutCapture::count(dir / "missing", "2026-12-12"), Count{});
}

}  // namespace
}  // namespace blocked_clip_counts_tests
}  // namespace burlix
