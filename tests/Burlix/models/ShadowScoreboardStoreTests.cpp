// Counting results into a scoreboard, noting disagreement clips, and the store that keeps the
// boards of a defaults object with one delayed write for many saves.
#include "Burlix/models/ShadowScoreboardStore.h"

#include <gtest/gtest.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "Burlix/clips/FinderTags.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "Platform/Json.h"
#include "Platform/Log.h"
#include "Platform/Text.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace shadow_scoreboard_store_tests {
namespace {

using Outcome = ShadowPairing::Outcome;
using test::TempDir;
using test::writeFile;
using Tally = ShadowScoreboard::Tally;
constexpr auto kDay = std::chrono::hours(24);

Clock::Date noon() { return *text::parseISO8601("2026-03-01T12:00:00Z"); }

TEST(ShadowScoreboardRecord, ShadowSoundsKeepTheSevenLatestDaysWhileTalliesCountAll) {
    ShadowScoreboard board;
    for (int day = 0; day < 8; ++day) board.record("gulp", Outcome::shadowSound, noon() + day * kDay, false);
    board.record("pop", Outcome::both, noon(), false);
    board.record("gulp", Outcome::shadowSound, noon() + 7 * kDay, true);

    EXPECT_EQ(board.tallies.at("gulp"), (Tally{0, 0, 0, 9}));
    EXPECT_EQ(board.tallies.at("pop"), (Tally{1, 0, 0, 0}));
    ASSERT_TRUE(board.shadowSoundDays);
    EXPECT_EQ(board.shadowSoundDays->size(), 7u);
    EXPECT_FALSE(board.shadowSoundDays->contains(text::dayString(noon(), text::Zone::local)));
    ASSERT_TRUE(board.shadowComponentDays);
    EXPECT_EQ(board.shadowComponentDays->at(text::dayString(noon() + 7 * kDay, text::Zone::local)).at("gulp"), 1);
}

TEST(ShadowScoreboardRecord, ADisagreementClipIsNotedOnce) {
    TempDir temp("noteclip");
    const auto clip = [&](const std::string& name, std::optional<std::string> detectionID) {
        const std::filesystem::path audio = temp.path() / (name + ".flac");
        if (detectionID) {
            std::filesystem::create_directories(CaptureLayout::metadataURL(audio).parent_path());
            writeFile(CaptureLayout::metadataURL(audio), nlohmann::json{{"detectionID", *detectionID}}.dump());
        }
        return audio;
    };
    const std::string id = Uuid::random().uuidString();
    ShadowScoreboard board;
    const auto a = clip("a", id);
    const auto b = clip("b", id);  // another file of the same detection
    const auto c = clip("c", std::nullopt);
    board.noteClip("pop", Outcome::liveOnly, a);
    board.noteClip("pop", Outcome::liveOnly, b);     // same detection: known
    board.noteClip("pop", Outcome::shadowOnly, a);   // other outcome: new
    board.noteClip("pop", Outcome::liveOnly, c);     // no detection id, new path
    board.noteClip("pop", Outcome::liveOnly, c);     // same path: known
    board.noteClip("pop", Outcome::shadowSound, c);  // never noted
    ASSERT_EQ(board.disagreements.size(), 3u);
    EXPECT_EQ(board.disagreements[0], (ShadowScoreboard::Disagreement{"pop", Outcome::liveOnly, a.string(), Uuid::parse(id)}));
    EXPECT_EQ(board.disagreements[2].detectionID, std::nullopt);

    for (int index = 0; index < 2000; ++index) {
        board.disagreements.push_back({"hum", Outcome::liveOnly, "/x" + std::to_string(index), std::nullopt});
    }
    board.noteClip("pop", Outcome::shadowOnly, clip("d", std::nullopt));
    EXPECT_EQ(board.disagreements.size(), 2000u);
    EXPECT_EQ(board.disagreements.back().clip, (temp.path() / "d.flac").string());
}

TEST(ShadowScoreboardRecord, AClipPathThatIsNotUTF8IsNotNoted) {
    ShadowScoreboard board;
    Log::Capture log;
    board.noteClip("pop", Outcome::liveOnly, std::filesystem::path("/clips/bad\xff.flac"));
    EXPECT_TRUE(board.disagreements.empty());
    EXPECT_EQ(log.lines().size(), 1u);
    // The board stays writable.
    EXPECT_TRUE(json::compact(board.toJSON()).has_value());
}

TEST(ShadowScoreboardVerdicts, TheVerdictOnAClipSaysWhichModelWasRight) {
    const struct {
        Outcome outcome;
        std::optional<DetectionVerdict> verdict;
        ShadowScoreboard::Verdicts expected;
    } cases[] = {
        {Outcome::liveOnly, DetectionVerdict::falsePositive, {0, 1, 0}},
        {Outcome::liveOnly, DetectionVerdict::truePositive, {1, 0, 0}},
        {Outcome::liveOnly, DetectionVerdict::missedDouble, {1, 0, 0}},
        {Outcome::liveOnly, DetectionVerdict::falseDouble, {1, 0, 0}},
        {Outcome::shadowOnly, DetectionVerdict::truePositive, {0, 1, 0}},
        {Outcome::shadowOnly, DetectionVerdict::falsePositive, {1, 0, 0}},
        {Outcome::liveOnly, DetectionVerdict::unsure, {0, 0, 1}},
        {Outcome::shadowOnly, std::nullopt, {0, 0, 1}},
        {Outcome::both, DetectionVerdict::truePositive, {0, 0, 1}},
    };
    for (const auto& row : cases) {
        ShadowScoreboard board;
        board.disagreements.push_back({"pop", row.outcome, "/clips/a.flac", std::nullopt});
        const auto counted = board.verdicts([&](const std::filesystem::path& clip) {
            EXPECT_EQ(clip, "/clips/a.flac");
            return row.verdict;
        });
        EXPECT_EQ(counted.at("pop"), row.expected) << rawValue(row.outcome) << " "
                                                   << (row.verdict ? rawValue(*row.verdict) : "none");
    }

    // Without a reader the clip's own tags speak; a clip that is gone is undecided.
    TempDir temp("verdicts");
    const auto tagged = temp.path() / "tagged.flac";
    writeFile(tagged, "flac");
    ASSERT_TRUE(FinderTags::write({{"Red", 6}}, tagged).has_value());
    ShadowScoreboard board;
    board.disagreements.push_back({"pop", Outcome::liveOnly, tagged.string(), std::nullopt});
    board.disagreements.push_back({"pop", Outcome::shadowOnly, (temp.path() / "gone.flac").string(), std::nullopt});
    board.disagreements.push_back({"hiss", Outcome::shadowOnly, tagged.string(), std::nullopt});
    const auto counted = board.verdicts();
    EXPECT_EQ(counted.at("pop"), (ShadowScoreboard::Verdicts{0, 1, 1}));
    EXPECT_EQ(counted.at("hiss"), (ShadowScoreboard::Verdicts{1, 0, 0}));
}

class ShadowScoreboardStoreTest : public ::testing::Test {
protected:
    ShadowScoreboard boardWith(std::int64_t both) {
        ShadowScoreboard board;
        board.tallies["pop"] = Tally{both, 0, 0, 0};
        return board;
    }
    nlohmann::json stored() {
        auto data = defaults.data(ShadowScoreboardStore::defaultsKey);
        if (!data) return nullptr;
        return nlohmann::json::parse(std::string(data->begin(), data->end()));
    }

    std::shared_ptr<ManualExecutor> queue = std::make_shared<ManualExecutor>();
    ShadowScoreboardStore store{queue, 0.4};
    UserDefaults defaults;
};

TEST_F(ShadowScoreboardStoreTest, ManySavesWithinTheDelayMakeOneWriteOfTheLastBoard) {
    int admitted = 0;
    for (int both = 1; both <= 10; ++both) store.save(boardWith(both), "A", defaults, [&](bool ok) { admitted += ok; });
    EXPECT_EQ(admitted, 10) << "a defaults object of its own admits at once";
    EXPECT_EQ(store.load("A", defaults), boardWith(10)) << "pending boards load before the write";
    queue->advance(0.39);
    EXPECT_TRUE(stored().is_null());
    EXPECT_EQ(queue->advance(0.01), 1u);
    EXPECT_EQ(stored()["A"]["tallies"]["pop"]["both"], 10);
    EXPECT_EQ(store.load("A", defaults), boardWith(10));
    EXPECT_EQ(store.load("B", defaults), ShadowScoreboard{});
}

TEST_F(ShadowScoreboardStoreTest, AWriteKeepsOtherPairsAndReplacesUnreadableData) {
    (void)defaults.set(ShadowScoreboardStore::defaultsKey, UserDefaults::Value::Data{'{', 'x'});
    EXPECT_EQ(store.load("A", defaults), ShadowScoreboard{});
    store.save(boardWith(1), "A", defaults);
    queue->advance(1);
    store.save(boardWith(2), "B", defaults);
    bool flushed = false;
    store.flush([&](bool ok) { flushed = ok; });
    queue->runUntilIdle();
    EXPECT_TRUE(flushed);
    EXPECT_EQ(stored()["A"]["tallies"]["pop"]["both"], 1);
    EXPECT_EQ(stored()["B"]["tallies"]["pop"]["both"], 2);

    // Another store over the same defaults reads what was written.
    ShadowScoreboardStore fresh{queue, 0.4};
    EXPECT_EQ(fresh.load("B", defaults), boardWith(2));
}

}  // namespace
}  // namespace shadow_scoreboard_store_tests
}  // namespace burlix
