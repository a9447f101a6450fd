// A sound's plot history: ids, time order, the cap of each outcome class, clearing, the
// publications it counts, and the status line's timestamp.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "Burlix/controller/CluckHistory.h"
#include "support/CountingPublications.h"

namespace burlix {
namespace cluck_history_tests {
namespace {

using namespace std::chrono;

using Outcome = CluckHistory::Outcome;

// Appends one sample of the outcome class at `at`.
void append(CluckHistory& history, Outcome outcome, double at) {
    switch (outcome) {
        case Outcome::accepted: history.append(0.9f, 100, at, {}, *history.acceptedCount + 1, false); return;
        case Outcome::rejected: history.append(0.6f, 40, at, CluckRejectionReasons::confidence, std::nullopt, false); return;
        case Outcome::ongoing: history.append(0.7f, 60, at, {}, std::nullopt, true); return;
    }
}

std::vector<double> timesOf(const CluckHistory& history, Outcome outcome) {
    std::vector<double> times;
    for (const CluckRecognition& sample : *history.recognitions) {
        if (CluckHistory::outcomeOf(sample) == outcome) times.push_back(sample.detectedAt);
    }
    return times;
}

class CluckHistoryTest : public ::testing::Test {
protected:
    test::CountingPublications counters;
    CluckHistory history{counters};

    void accepted(double at) { append(history, Outcome::accepted, at); }
    void rejected(double at) { append(history, Outcome::rejected, at); }
    void ongoing(double at) { append(history, Outcome::ongoing, at); }

    std::vector<std::int64_t> ids() const {
        std::vector<std::int64_t> list;
        for (const CluckRecognition& sample : *history.recognitions) list.push_back(sample.id);
        return list;
    }
};

TEST_F(CluckHistoryTest, SamplesStayInTimeOrderAndEqualTimesInIdOrder) {
    accepted(10);
    rejected(5);   // late, with an earlier time: lands before
    ongoing(10);   // same time as the first: after it, by id
    accepted(7);
    EXPECT_EQ(ids(), (std::vector<std::int64_t>{2, 4, 1, 3}));
    EXPECT_EQ(history.sequence, 4);
    EXPECT_EQ(counters.count("CluckHistory.recognitions"), 4u) << "one publication per append";
}

TEST(CluckHistoryCap, EachOutcomeClassKeepsItsSixtyLatestOnItsOwn) {
    const Outcome outcomes[] = {Outcome::accepted, Outcome::rejected, Outcome::ongoing};
    for (Outcome capped : outcomes) {
        SCOPED_TRACE(static_cast<int>(capped));
        test::CountingPublications counters;
        CluckHistory history(counters);
        // Five old samples of each other class, then 61 of this one.
        for (Outcome other : outcomes) {
            for (int i = 0; other != capped && i < 5; ++i) append(history, other, i);
        }
        for (int i = 0; i < 61; ++i) append(history, capped, 100 + i);
        const std::vector<double> kept = timesOf(history, capped);
        ASSERT_EQ(kept.size(), 60u);
        EXPECT_EQ(kept.front(), 101) << "the earliest of the class went";
        EXPECT_EQ(history.recognitions->size(), 70u) << "the other classes keep all of theirs";

        // A sample earlier than every held one of its class goes in the append that brought it.
        const std::int64_t before = history.sequence;
        append(history, capped, 1);
        EXPECT_EQ(history.sequence, before + 1) << "its id is used up";
        EXPECT_EQ(timesOf(history, capped), kept);
    }
}

TEST_F(CluckHistoryTest, ClearEmptiesTheSamplesOnlyAndPublishesOnlyWhenThereWereSome) {
    history.clear();
    EXPECT_EQ(counters.count("CluckHistory.recognitions"), 0u) << "nothing to clear, nothing assigned";
    history.acceptedCount.set(1);
    accepted(1);
    history.audioGapCount.set(1);
    history.currentStatus.set(SoundActionStatus{"Cluck", {}});
    history.clear();
    EXPECT_TRUE(history.recognitions->empty());
    EXPECT_EQ(counters.count("CluckHistory.recognitions"), 2u);
    EXPECT_EQ(*history.acceptedCount, 1);
    EXPECT_EQ(*history.audioGapCount, 1);
    EXPECT_TRUE(history.currentStatus->has_value());
    accepted(2);
    EXPECT_EQ(history.recognitions->front().id, 2) << "the next id, not 1";
    EXPECT_EQ(history.recognitions->front().cluckNumber, 2) << "the running number goes on";
    EXPECT_EQ(counters.count("CluckHistory.acceptedCount"), 1u);
    EXPECT_EQ(counters.count("CluckHistory.audioGapCount"), 1u);
    EXPECT_EQ(counters.count("CluckHistory.currentStatus"), 1u);
}

TEST(SoundActionStatus, TimestampShowsMonthDayTimeAndTenthsInTheUsersLocale) {
    struct Row {
        const char* locale;
        std::string text;
    };
    // 9:05:07.25 in the evening of 10 December: tenths are cut, the hour has no leading zero
    // in U.S. English (ICU puts a narrow no-break space before the marker).
    const Row rows[] = {
        {"en_US.UTF-8", "12/10, 9:05:07.2\u202FPM"},
        {"de_DE.UTF-8", "10.12., 21:05:07,2"},
    };
    const char* savedZone = getenv("TZ");
    const std::optional<std::string> zone = savedZone ? std::optional<std::string>(savedZone) : std::nullopt;
    setenv("TZ", "UTC0", 1);
    const auto at = sys_days(2026y / 12 / 10) + hours(21) + minutes(5) + seconds(7) + milliseconds(250);
    const SoundActionStatus status{"Cluck", time_point_cast<system_clock::duration>(at)};
    for (const Row& row : rows) {
        setenv("LC_ALL", row.locale, 1);
        EXPECT_EQ(status.timestamp(), row.text) << row.locale;
    }
    unsetenv("LC_ALL");
    if (zone) setenv("TZ", zone->c_str(), 1); else unsetenv("TZ");
}

}  // namespace
}  // namespace cluck_history_tests
}  // namespace burlix
