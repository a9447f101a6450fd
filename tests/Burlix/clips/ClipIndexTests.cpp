#include "Burlix/clips/ClipIndex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "Platform/Clock.h"
#include "tests/support/HelperProcess.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace clip_index_tests {
namespace {

namespace fs = std::filesystem;
using Date = ClipIndex::Date;

// Whole microseconds from one base, so that equal distances are equal.
Date at(double seconds) {
    return *dateFromUnixSeconds(1'767'366'245) + std::chrono::microseconds(std::llround(seconds * 1e6));
}

// A fresh process whose exit handler, registered before the index is first used (so run after
// the statics made later are destroyed), still records and finds clips: 0 when it finds both.
const bool indexAtExitRegistered = test::HelperProcess::add("clip-index-at-exit", [](const std::vector<std::string>& arguments) {
    static fs::path folder;
    folder = arguments.at(0);
    std::atexit([] {
        ClipIndex::shared().record("pop", at(1), folder / "late.flac", "roviro");
        const bool found = ClipIndex::shared().clips("pop", at(0), at(2)).size() == 2;
        std::_Exit(found ? 0 : 5);
    });
    ClipIndex::shared().record("pop", at(0), folder / "early.flac", "roviro");
    return 4;  // the exit handler decides
});

// Journal handlers and exit handlers may still record or look up clips while the process ends:
// the shared index is never destroyed under them.
TEST(ClipIndex, TheSharedIndexOutlivesTheProcesssStatics) {
    ASSERT_TRUE(indexAtExitRegistered);
    test::TempDir root("index");
    test::HelperProcess helper("clip-index-at-exit", {root.path().string()});
    ASSERT_TRUE(helper.started());
    EXPECT_EQ(helper.wait(), 0);
}

TEST(ClipIndex, LookupTakesTheNearestEntryWithinFiveMillisecondsInsideTheFolder) {
    test::TempDir root("index");
    auto clip = [&](const std::string& name) {
        fs::create_directories((root / name).parent_path());
        test::writeFile(root / name, "audio");
        return root / name;
    };
    ClipIndex index;
    index.record("pop", at(0), clip("a/first.flac"), "roviro");
    index.record("pop", at(0.004), clip("a/second.flac"), "native");
    index.record("pop", at(-0.004), clip("a/third.flac"), "roviro");
    index.record("pop", at(10), clip("b/far.flac"), "roviro");
    index.record("pop", at(10.003), clip("ab/sibling.flac"), "roviro");
    index.record("pop", at(20), root / "a/deleted.flac", "roviro");
    index.record("cluck", at(30.001), clip("a/cluck.flac"), "roviro");
    index.record("pop", at(30.003), clip("b/outside.flac"), "roviro");
    index.record("pop", at(30.0049), clip("a/inside.flac"), "roviro");
    struct Case {
        const char* name;
        double time;
        const char* folder;
        std::optional<std::string> source;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"exactly on time", 0, "a", std::nullopt, "a/first.flac"},
        {"equally far: the one recorded first", 0.002, "a", std::nullopt, "a/first.flac"},
        {"a source given ignores the others", 0.003, "a", "native", "a/second.flac"},
        {"5 ms apart still matches", -0.001, "a", "native", "a/second.flac"},
        {"5.1 ms apart does not", -0.0011, "a", "native", std::nullopt},
        {"a folder whose name begins its sibling's does not contain the sibling's clips", 10.003, "a", std::nullopt,
         std::nullopt},
        {"the sibling's own folder does", 10.003, "ab", std::nullopt, "ab/sibling.flac"},
        {"a folder given with a trailing separator", 10.003, "ab/", std::nullopt, "ab/sibling.flac"},
        {"the nearest lies outside the folder: nothing, not the farther one inside", 30.0025, "a", std::nullopt,
         std::nullopt},
        {"the nearest file was deleted", 20, "a", std::nullopt, std::nullopt},
        {"another sound", 30.001, "a", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto found = index.lookup("pop", at(c.time), root / c.folder, c.source);
        if (c.expected) {
            EXPECT_EQ(found, root / *c.expected);
        } else {
            EXPECT_FALSE(found);
        }
    }
}

TEST(ClipIndex, MovesAreFollowedForAtMostEightHops) {
    ClipIndex index;
    const fs::path never = "/clips/./2026-01-02/../2026-01-02/never.flac";
    EXPECT_EQ(index.current(never), never) << "unchanged, not even normalised";

    index.record("pop", at(0), "/clips/a.flac", "roviro");
    index.moved("/clips/a.flac", "/clips/b.flac");
    index.moved("/clips/x/../b.flac", "/clips/c.flac");
    EXPECT_EQ(index.current("/clips/a.flac"), "/clips/c.flac");
    EXPECT_EQ(index.clips("pop", at(-1), at(1)), std::vector<fs::path>{"/clips/c.flac"});

    for (int step = 0; step < 9; ++step) {
        index.moved("/chain/" + std::to_string(step), "/chain/" + std::to_string(step + 1));
    }
    EXPECT_EQ(index.current("/chain/0"), "/chain/8");
    index.moved("/loop/a", "/loop/b");
    index.moved("/loop/b", "/loop/a");
    EXPECT_EQ(index.current("/loop/a"), "/loop/a");

    for (std::size_t move = 0; move <= ClipIndex::maximumMoves; ++move) {
        index.moved("/many/" + std::to_string(move), "/elsewhere");
    }
    EXPECT_EQ(index.current("/clips/a.flac"), "/clips/a.flac") << "the full table was emptied";
}

// A place that a clip left can hold another clip later: the move out of it must not send the
// newcomer's URL to where the earlier clip went, while URLs of the earlier clip still find it.
TEST(ClipIndex, AClipArrivingAtAPlaceEndsTheMoveOutOfIt) {
    test::TempDir root("index");
    const fs::path p = root / "p.flac", q = root / "q.flac";
    ClipIndex index;
    test::writeFile(p, "first");
    index.record("pop", at(0), p, "roviro");
    fs::rename(p, q);
    index.moved(p, q);
    test::writeFile(p, "second");
    index.record("pop", at(1), p, "native");

    EXPECT_EQ(index.current(p), p) << "the newcomer is where it was recorded";
    EXPECT_EQ(index.lookup("pop", at(1), root.path()), p);
    EXPECT_EQ(index.lookup("pop", at(0), root.path()), q) << "the clip that left is still found where it went";
    EXPECT_EQ(index.clips("pop", at(1), at(1)), std::vector<fs::path>{p});
    EXPECT_EQ(index.clips("pop", at(0), at(1)), (std::vector<fs::path>{q, p}));

    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> moves;  // in the order reported
        const char* recorded;                                     // a new clip recorded after the moves, if any
        std::vector<std::pair<const char*, const char*>> current;  // URL asked → URL expected
    };
    const Case cases[] = {
        {"an older URL of the clip that left still leads to it",
         {{"/c/x", "/c/p"}, {"/c/p", "/c/q"}},
         "/c/p",
         {{"/c/x", "/c/q"}, {"/c/p", "/c/p"}}},
        {"a clip moved in where one left", {{"/c/p", "/c/q"}, {"/c/r", "/c/p"}}, nullptr,
         {{"/c/p", "/c/p"}, {"/c/r", "/c/p"}, {"/c/q", "/c/q"}}},
        {"a clip moved there and back", {{"/c/a", "/c/b"}, {"/c/b", "/c/a"}}, nullptr,
         {{"/c/a", "/c/a"}, {"/c/b", "/c/a"}}},
        {"a clip moved round three places", {{"/c/a", "/c/b"}, {"/c/b", "/c/c"}, {"/c/c", "/c/a"}}, nullptr,
         {{"/c/a", "/c/a"}, {"/c/b", "/c/a"}, {"/c/c", "/c/a"}}},
        {"an older URL of a clip whose place was taken by a move",
         {{"/c/x", "/c/p"}, {"/c/p", "/c/q"}, {"/c/r", "/c/p"}},
         nullptr,
         {{"/c/x", "/c/q"}, {"/c/r", "/c/p"}, {"/c/p", "/c/p"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClipIndex fresh;
        for (const auto& [from, to] : c.moves) fresh.moved(from, to);
        if (c.recorded) fresh.record("pop", at(0), c.recorded, "roviro");
        for (const auto& [asked, expected] : c.current) EXPECT_EQ(fresh.current(asked), fs::path(expected)) << asked;
    }
}

TEST(ClipIndex, ClipsOfASoundComeInTimeOrderOncePerPlaceAndTheOldestGoFirst) {
    ClipIndex index;
    EXPECT_TRUE(index.clips("pop", at(0), at(100)).empty());
    index.record("pop", at(2), "/c/late.flac", "roviro");
    index.record("pop", at(1), "/c/early.flac", "roviro");
    index.record("pop", at(3), "/c/other.flac", "roviro");
    index.record("cluck", at(1), "/c/cluck.flac", "roviro");
    index.moved("/c/other.flac", "/c/late.flac");
    EXPECT_EQ(index.clips("pop", at(1), at(3)), (std::vector<fs::path>{"/c/early.flac", "/c/late.flac"}));

    ClipIndex full;
    for (std::size_t entry = 1; entry <= ClipIndex::maximumEntries; ++entry) {
        full.record("pop", at(static_cast<double>(entry)), "/f/" + std::to_string(entry), "roviro");
    }
    EXPECT_EQ(full.clips("pop", at(0), at(1e6)).size(), ClipIndex::maximumEntries);
    full.record("pop", at(1e5), "/f/last", "roviro");
    const auto kept = full.clips("pop", at(0), at(1e6));
    EXPECT_EQ(kept.size(), ClipIndex::trimmedEntries);
    EXPECT_EQ(kept.front(), "/f/1002");
}

// A trim lets the oldest entries go with the sounds, sources and folders only they named: the
// entries kept still answer with their own.
TEST(ClipIndex, EntriesKeptByATrimKeepTheirSoundSourceAndFolder) {
    ClipIndex index;
    const std::size_t dropped = ClipIndex::maximumEntries - ClipIndex::trimmedEntries + 1;
    for (std::size_t entry = 1; entry <= ClipIndex::maximumEntries + 1; ++entry) {
        const bool old = entry <= dropped;
        index.record(old ? "hum" : "pop", at(static_cast<double>(entry)),
                     (old ? "/gone/" : "/kept/") + std::to_string(entry), old ? "talon" : "native");
    }
    EXPECT_TRUE(index.clips("hum", at(0), at(1e6)).empty());
    const auto kept = index.clips("pop", at(0), at(1e6));
    ASSERT_EQ(kept.size(), ClipIndex::trimmedEntries);
    EXPECT_EQ(kept.front(), "/kept/" + std::to_string(dropped + 1));
    index.moved("/kept/" + std::to_string(dropped + 1), "/elsewhere/moved");
    index.record("pop", at(1e5), "/kept/newest", "native");
    EXPECT_EQ(index.clips("pop", at(0), at(1e6)).front(), "/elsewhere/moved");
}

}  // namespace
}  // namespace clip_index_tests
}  // namespace burlix
