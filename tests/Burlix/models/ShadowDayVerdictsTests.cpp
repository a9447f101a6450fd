#include "Burlix/models/ShadowDayVerdicts.h"

#include <gtest/gtest.h>

#include "Burlix/clips/ClipIndex.h"
#include "tests/Burlix/models/ShadowDayFixture.h"

namespace burlix {
namespace shadow_day_verdicts_tests {
namespace {

namespace fs = std::filesystem;
using namespace ShadowDay;
using Outcome = ShadowPairing::Outcome;
using Opt = std::optional<std::string>;

class ShadowDayVerdicts : public test::ShadowDayFixture {
protected:
    Event disagreement(Outcome outcome, std::optional<JournalClipReference> clipReference, std::string sound = "pop") {
        return Event{.at = date(1), .uptime = 1, .sound = std::move(sound), .outcome = outcome, .live = "standard",
                     .confidence = 0.5f, .clip = std::move(clipReference)};
    }
};

TEST_F(ShadowDayVerdicts, ClipColoursDecideWhichSideWasRight) {
    struct Case {
        std::vector<std::string> tags;
        Outcome outcome;
        Opt verdict;
        Opt right;
    };
    const Case cases[] = {
        {{"Red", "Green"}, Outcome::liveOnly, "Red", "shadow"},
        {{"Green", "Yellow"}, Outcome::liveOnly, "Green", "live"},
        {{"Red"}, Outcome::shadowOnly, "Red", "live"},
        {{"Green"}, Outcome::shadowOnly, "Green", "shadow"},
        {{"Yellow"}, Outcome::shadowOnly, "Yellow", "unsure"},
        {{"red", "Blue"}, Outcome::liveOnly, std::nullopt, std::nullopt},
        {{}, Outcome::liveOnly, std::nullopt, std::nullopt},
    };
    int index = 0;
    for (const Case& testCase : cases) {
        SCOPED_TRACE(index);
        const fs::path url = clip("2026-01-05/pop-" + std::to_string(index++) + ".flac", testCase.tags);
        Day day = Day::fresh("2026-01-05", "expanded", true);
        day.disagreements.push_back(disagreement(testCase.outcome, reference(url)));
        day.disagreements[0].verdict = "Yellow";  // a stale verdict is replaced or cleared
        day.disagreements[0].right = "unsure";
        const Day resolved = resolve(day, date(100));
        EXPECT_EQ(resolved.disagreements[0].verdict, testCase.verdict);
        EXPECT_EQ(resolved.disagreements[0].right, testCase.right);
        EXPECT_EQ(resolved.updated, date(100));
    }
}

TEST_F(ShadowDayVerdicts, TalliesAreRecountedFromTheEvents) {
    const fs::path green = clip("2026-01-05/pop-green.flac", {"Green"});
    const fs::path red = clip("2026-01-05/pop-red.flac", {"Red"});
    const fs::path plain = clip("2026-01-05/pop-plain.flac");
    Day day = Day::fresh("2026-01-05", "expanded", true);
    day.vs["standard"]["pop"] = Tally{.both = 2, .liveOnly = 1, .shadowOnly = 3, .untagged = 40};
    day.vs["standard"]["tsk"] = Tally{.shadowSound = 4};
    day.disagreements = {
        disagreement(Outcome::liveOnly, reference(green)),   // live right
        disagreement(Outcome::liveOnly, reference(red)),     // shadow right
        disagreement(Outcome::shadowOnly, reference(red)),   // live right
        disagreement(Outcome::shadowOnly, reference(plain)), // untagged
        disagreement(Outcome::shadowOnly, std::nullopt),     // untagged
        disagreement(Outcome::liveOnly, reference(green), "hiss"),  // no cell: counted nowhere
    };
    day.shadowSounds = std::vector<Event>{disagreement(Outcome::shadowSound, reference(red), "tsk")};

    const Day resolved = resolve(day, date(5));
    const Tally& pop = resolved.vs.at("standard").at("pop");
    EXPECT_EQ(pop, (Tally{.both = 2, .liveOnly = 1, .shadowOnly = 3, .liveFires = 3, .shadowFires = 5,
                          .liveRight = 2, .shadowRight = 1, .unsure = 0, .untagged = 2}));
    EXPECT_EQ(resolved.vs.at("standard").at("tsk"), (Tally{.shadowSound = 4, .shadowFires = 4}));
    EXPECT_EQ(resolved.shadowSounds, day.shadowSounds) << "shadow sounds are not judged";
    EXPECT_EQ(resolved.disagreements[5].verdict, "Green");

    Day again = resolve(resolved, date(9));
    EXPECT_EQ(again.updated, date(9));
    again.updated = resolved.updated;
    EXPECT_EQ(again, resolved) << "resolving twice changes only the time";

    tag(green, {});
    EXPECT_FALSE(resolve(resolved, date(10)).disagreements[0].verdict) << "a removed colour clears the verdict";
}

TEST_F(ShadowDayVerdicts, AMovedClipIsJudgedWhereItIsNow) {
    const auto sidecarOf = [](const fs::path& url) {
        return url.parent_path() / ".metadata" / url.filename().replace_extension(".json");
    };
    const fs::path before = clip("2026-01-05/pop-1.flac");
    fs::create_directories(before.parent_path() / ".metadata");
    test::writeFile(sidecarOf(before), R"({"sound":"pop"})");
    const JournalClipReference attached = reference(before);
    ASSERT_TRUE(JournalClipReference::preserveAddress(before));

    const fs::path after = clipsRoot / "2026-01-05" / "Routine" / "pop-1.flac";
    fs::create_directories(after.parent_path() / ".metadata");
    fs::rename(before, after);
    fs::rename(sidecarOf(before), sidecarOf(after));
    JournalClipReference::moved(before, after);
    ClipIndex::shared().moved(before, after);
    tag(after, {"Red"});

    Day day = Day::fresh("2026-01-05", "expanded", true);
    day.disagreements.push_back(disagreement(Outcome::liveOnly, attached));
    EXPECT_EQ(resolve(day, date(1)).disagreements[0].verdict, "Red");
}

}  // namespace
}  // namespace shadow_day_verdicts_tests
}  // namespace burlix
