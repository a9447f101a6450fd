// Today's harvest counts in the warehouse beside the clip folder: which files count, the last
// hour, the newest sample, the day's folder at midnight, the speech drops, and the summary line.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Burlix/clips/HarvestCount.h"
#include "BurlixCore/support/TestRun.h"
#include "Platform/Text.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace harvest_count_tests {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 2026-03-15 at `hours`:`minutes` local time.
Clock::Date localTime(int day, int hours, int minutes) {
    return *text::localMidnight(2026, 3, day) + std::chrono::hours(hours) + std::chrono::minutes(minutes);
}

class HarvestCounts : public ::testing::Test {
protected:
    // A sample file in the warehouse's day folder of the kind, created at `created` (none: its
    // creation date cannot be read).
    fs::path sample(const std::string& day, const std::string& kindFolder, const std::string& name,
                    std::optional<Clock::Date> created) {
        const fs::path file = clips.parent_path() / "Roviro Warehouse" / day / kindFolder / name;
        fs::create_directories(file.parent_path());
        test::writeFile(file, "fLaC");
        creations[file] = created;
        return file;
    }
    HarvestCount count(ClipHarvest kind, Clock::Date at) {
        return Harvest::count(kind, clips, at, [this](const fs::path& file) -> std::optional<Clock::Date> {
            const auto found = creations.find(file);
            return found != creations.end() ? found->second : std::nullopt;
        });
    }

    fs::path clips = TestRun::documents() / "Roviro Clips";
    std::map<fs::path, std::optional<Clock::Date>> creations;
    Clock::Date now = localTime(15, 14, 30);
};

TEST_F(HarvestCounts, NoWarehouseCountsNothing) {
    EXPECT_EQ(count(ClipHarvest::background, now), HarvestCount{});
    EXPECT_FALSE(count(ClipHarvest::background, now).summary());

    const std::int64_t before = Harvest::droppedAsSpeech();
    for (int drop = 0; drop < 5; ++drop) Harvest::noteDroppedAsSpeech();
    const HarvestCount speech = count(ClipHarvest::speech, now);
    EXPECT_EQ(speech.droppedAsSpeech, before + 5);
    EXPECT_EQ(speech.summary(),
              "0 today \u00B7 0 in the last hour \u00B7 " + std::to_string(before + 5) + " dropped as speech");
    EXPECT_EQ(count(ClipHarvest::background, now).droppedAsSpeech, 0) << "drops are the speech kind's only";
}

TEST_F(HarvestCounts, OnlyTodaysFlacFilesCountAndTheLastHourIsStrict) {
    const std::string today = "2026-03-15";
    sample(today, "Background", "a.flac", now - 10min);
    sample(today, "Background", "b.flac", now - 3600s);        // exactly an hour: not within it
    sample(today, "Background", "c.flac", std::nullopt);        // unreadable: today only
    sample(today, "Background", "d.FLAC", now - 1min);
    sample(today, "Background", ".e.flac", now - 1min);
    sample(today, "Background", "f.wav", now - 1min);
    sample(today, "Background", "sub/g.flac", now - 1min);
    fs::create_directories(clips.parent_path() / "Roviro Warehouse" / today / "Background" / "h.flac");
    sample(today, "Speech Samples", "s.flac", now - 2h);
    sample("2026-03-14", "Background", "y.flac", now - 20h);

    const HarvestCount background = count(ClipHarvest::background, now);
    EXPECT_EQ(background.today, 3);
    EXPECT_EQ(background.lastHour, 1);
    EXPECT_EQ(background.latest, now - 10min);
    EXPECT_EQ(background.summary(), "3 today \u00B7 1 in the last hour \u00B7 last 2:20pm");

    const HarvestCount speech = count(ClipHarvest::speech, now);
    EXPECT_EQ(speech.today, 1);
    EXPECT_EQ(speech.lastHour, 0);
}

TEST_F(HarvestCounts, JustAfterMidnightTheNewDayStartsFromZero) {
    const Clock::Date afterMidnight = localTime(16, 0, 5);
    sample("2026-03-15", "Background", "late.flac", afterMidnight - 10min);
    EXPECT_EQ(count(ClipHarvest::background, afterMidnight).today, 0);
    sample("2026-03-16", "Background", "early.flac", afterMidnight - 1min);
    EXPECT_EQ(count(ClipHarvest::background, afterMidnight).today, 1);
}

TEST(HarvestCountSummary, PartsAndClockTimes) {
    struct Row {
        HarvestCount count;
        std::optional<std::string> summary;
    };
    const std::vector<Row> rows{
        {{12, 3, localTime(15, 14, 7), 2}, "12 today \u00B7 3 in the last hour \u00B7 last 2:07pm \u00B7 2 dropped as speech"},
        {{1, 0, localTime(15, 9, 5), 0}, "1 today \u00B7 0 in the last hour \u00B7 last 9:05am"},
        {{1, 1, localTime(15, 0, 30), 0}, "1 today \u00B7 1 in the last hour \u00B7 last 12:30am"},
        {{1, 1, localTime(15, 12, 0), 0}, "1 today \u00B7 1 in the last hour \u00B7 last 12:00pm"},
        {{2, 0, std::nullopt, 0}, "2 today \u00B7 0 in the last hour"},
        {{0, 0, std::nullopt, 2}, "0 today \u00B7 0 in the last hour \u00B7 2 dropped as speech"},
        {{0, 0, std::nullopt, 0}, std::nullopt},
    };
    for (const Row& row : rows) EXPECT_EQ(row.count.summary(), row.summary) << row.summary.value_or("none");
}

}  // namespace
}  // namespace harvest_count_tests
}  // namespace burlix
