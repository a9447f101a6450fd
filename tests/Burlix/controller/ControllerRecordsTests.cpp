// Detection records and on-screen hooks: the log line and record of each handled detection,
// the call timer, and the small services they use (blocker ages, the plot history).
#include "Burlix/controller/BlockerAges.h"
#include "DetectionFixture.h"
#include "Platform/Log.h"
#include "support/CountingPublications.h"

namespace burlix::detectiontest {
namespace controller_records_tests {
namespace {

class ControllerRecords : public DetectionFixture {};

TEST_F(ControllerRecords, HistoryRecordsGoToTheTicketOrTheHistoryWithLatencyAndBlockers) {
    build();
    advance(0.25);  // handled 0.25 s after the audio
    const RoviroSoundMap<double> ages{{RoviroSound::speech, 0.5}};
    auto ticket = ticketFor(RoviroSound::cluck, 1000);
    controller->recordDetection("cluck", 0.9f, 120, 1000, RoviroModelChoice::expanded, "accepted", "complete", true, ages);
    controller->recordDetection("cluck", 0.9f, 120, 999, RoviroModelChoice::expanded, "accepted", std::nullopt, true, {});
    runMain();
    ASSERT_EQ(ticket->records.size(), 1u);
    const DetectionRecordFields& record = ticket->records[0];
    EXPECT_EQ(record.detectionID, std::nullopt);
    EXPECT_EQ(record.model, "expanded");
    EXPECT_EQ(record.reason, "complete");
    EXPECT_EQ(record.latencySeconds, 0.25);
    EXPECT_EQ(record.shadowModelsRunning, 1);
    EXPECT_EQ(record.mouseIdleSeconds, 7.5);
    EXPECT_EQ(record.blockerAges, (std::map<std::string, double>{{"speech", 0.5}}));
    EXPECT_EQ(record.detectedAt, controller->dateOf(1000));
    ASSERT_EQ(journal().history.size(), 1u);
    EXPECT_EQ(journal().history[0].blockerAges, std::nullopt);
    EXPECT_TRUE(journal().triggers.empty());
}

TEST_F(ControllerRecords, RecordsWithoutHistoryReachOnlyTheTriggerLogAndTheLog) {
    build();
    Log::Capture capture;
    controller->recordDetection("speech", 0.5f, 10, 1000, RoviroModelChoice::expanded, "inactive", "sound off", false, {});
    controller->recordDetection("cluck", 0.25f, 3, 1000, RoviroModelChoice::expanded, "ignored", std::nullopt, false,
                                {{RoviroSound::hum, 1.5}, {RoviroSound::speech, 0.126}});
    EXPECT_TRUE(journal().triggers.empty()) << "handed over from a main-actor task";
    runMain();
    ASSERT_EQ(journal().triggers.size(), 2u);
    EXPECT_TRUE(journal().triggers[0].detectionID.has_value());
    EXPECT_NE(journal().triggers[0].detectionID, journal().triggers[1].detectionID);
    EXPECT_EQ(journal().triggers[0].latencySeconds, std::nullopt);
    EXPECT_TRUE(journal().history.empty());
    const auto messages = capture.systemMessages();
    const auto has = [&](const std::string& text) {
        return std::any_of(messages.begin(), messages.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; });
    };
    EXPECT_TRUE(has("Detection sound=speech confidence=0.500000 power=10.000000 outcome=inactive (sound off) since=-"));
    EXPECT_TRUE(has("Detection sound=cluck confidence=0.250000 power=3.000000 outcome=ignored since=speech 0.13s, hum 1.50s"));
}

TEST_F(ControllerRecords, CallTimerShowsSpanOrMissAndIsPlacedByCueAndCards) {
    struct Row {
        const char* what;
        std::optional<double> span, miss;
        CursorCueStyle cue;
        bool showsCards;
        std::optional<FakeCues::Timer> shown;
    };
    using Placement = DetectionCues::TimerPlacement;
    const std::vector<Row> rows{
        {"completed", 0.42, std::nullopt, CursorCueStyle::pulse, true, FakeCues::Timer{"420 ms", "of 800 ms", true, Placement::abovePointer}},
        {"too slow", std::nullopt, 1.25, CursorCueStyle::off, true,
         FakeCues::Timer{"1.25 s", "too slow \u00b7 800 ms", false, Placement::besideCard}},
        {"no cue, no cards", 0.42, std::nullopt, CursorCueStyle::off, false, std::nullopt},
        {"neither span nor miss", std::nullopt, std::nullopt, CursorCueStyle::pulse, true, std::nullopt},
        {"a span beyond every integer", -1e300, std::nullopt, CursorCueStyle::pulse, true,
         FakeCues::Timer{"-9223372036854775808 ms", "of 800 ms", true, Placement::abovePointer}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        restart();
        cues().chosen = row.cue;
        RoviroSoundSettings settings = acting();
        settings.showsCards = row.showsCards;
        Log::Capture capture;
        controller->showCallTimer(RoviroSound::horseCall, row.span, row.miss, settings);
        ASSERT_EQ(cues().timers.size(), row.shown ? 1u : 0u);
        if (row.shown) {
            EXPECT_EQ(cues().timers[0].main, row.shown->main);
            EXPECT_EQ(cues().timers[0].detail, row.shown->detail);
            EXPECT_EQ(cues().timers[0].success, row.shown->success);
            EXPECT_EQ(cues().timers[0].placement, row.shown->placement);
        }
        // The log line is written whether or not the timer shows.
        EXPECT_EQ(capture.systemMessages().size(), row.span || row.miss ? 1u : 0u);
    }
}

TEST(ControllerRecordsServices, BlockerAgesAreYoungestFirstWithTwoDecimals) {
    EXPECT_EQ(BlockerAges::text({}), "");
    EXPECT_EQ(BlockerAges::text({{RoviroSound::hum, 1.5}, {RoviroSound::speech, 0.126}, {RoviroSound::cluck, 1.5}}),
              "speech 0.13s, cluck 1.50s, hum 1.50s");
}

TEST(ControllerRecordsServices, ThePlotKeepsSixtySettledEntriesSortedByTime) {
    test::CountingPublications counters;
    CluckHistory history(counters);
    for (int index = 0; index < 61; ++index) history.append(0.9f, 100, 100 + index, {}, index + 1, false);
    history.append(0.9f, 100, 50, CluckRejectionReasons::confidence, 0, false);  // rejected: kept, sorted first
    ASSERT_EQ(history.recognitions->size(), 61u);
    EXPECT_EQ(history.recognitions->front().detectedAt, 50);
    EXPECT_EQ((*history.recognitions)[1].detectedAt, 101) << "the oldest settled entry went";
    EXPECT_EQ(history.sequence, 62);
}

}  // namespace
}  // namespace controller_records_tests
}  // namespace burlix::detectiontest
