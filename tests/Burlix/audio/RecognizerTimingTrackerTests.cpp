#include "Burlix/audio/RecognizerTimingTracker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace burlix {
namespace recognizer_timing_tracker_tests {
namespace {

constexpr auto roviro = PopEventSource::roviro;
constexpr auto native = PopEventSource::native;
constexpr auto talon = PopEventSource::talon;

struct Report {
    PopEventSource source;
    double at;
    std::optional<RecognizerTimingPair> expected;
};

struct Sequence {
    const char* name;
    std::vector<Report> reports;
    std::vector<double> waitingRoviro;  // after the last report
    std::vector<double> waitingNative;
};

TEST(RecognizerTimingTracker, ReportSequences) {
    const Sequence sequences[] = {
        {"Roviro then Korvath 40 ms later pair",
         {{roviro, 10.000, std::nullopt}, {native, 10.040, RecognizerTimingPair{10.000, 10.040}}},
         {},
         {}},
        {"Korvath then Roviro 126 ms later: pruned, no pair",
         {{native, 10.000, std::nullopt}, {roviro, 10.126, std::nullopt}},
         {10.126},
         {}},
        {"a window of exactly 125 ms still pairs",
         {{native, 10.0, std::nullopt}, {roviro, 10.125, RecognizerTimingPair{10.125, 10.0}}},
         {},
         {}},
        {"a same-source echo within 50 ms only moves the latest time",
         {{roviro, 10.000, std::nullopt}, {roviro, 10.030, std::nullopt}, {native, 10.100, RecognizerTimingPair{10.000, 10.100}}},
         {},
         {}},
        {"a chain of echoes stays one report",
         {{roviro, 10.00, std::nullopt}, {roviro, 10.04, std::nullopt}, {roviro, 10.08, std::nullopt}, {roviro, 10.12, std::nullopt}},
         {10.00},
         {}},
        {"an earlier time from the same source is no echo and prunes what it can",
         {{roviro, 10.00, std::nullopt}, {roviro, 9.70, std::nullopt}},
         {9.70},
         {}},
        {"a tie takes the earlier waiting report; the other keeps waiting",
         {{native, 9.95, std::nullopt}, {native, 10.05, std::nullopt}, {roviro, 10.00, RecognizerTimingPair{10.00, 9.95}}},
         {},
         {10.05}},
        {"the closest waiting report wins",
         {{native, 9.90, std::nullopt}, {native, 9.99, std::nullopt}, {roviro, 10.00, RecognizerTimingPair{10.00, 9.99}}},
         {},
         {9.90}},
        {"each report takes one partner; waiting reports are taken one by one",
         {{roviro, 1.00, std::nullopt}, {roviro, 1.06, std::nullopt}, {native, 1.05, RecognizerTimingPair{1.06, 1.05}},
          {native, 1.11, RecognizerTimingPair{1.00, 1.11}}},
         {},
         {}},
        {"talon changes nothing and gives nothing",
         {{roviro, 5.0, std::nullopt}, {talon, 5.01, std::nullopt}, {talon, 9.0, std::nullopt},
          {native, 5.02, RecognizerTimingPair{5.0, 5.02}}},
         {},
         {}},
        {"non-finite times are dropped",
         {{roviro, std::nan(""), std::nullopt}, {native, std::numeric_limits<double>::infinity(), std::nullopt},
          {roviro, 3.0, std::nullopt}},
         {3.0},
         {}},
    };
    for (const Sequence& sequence : sequences) {
        SCOPED_TRACE(sequence.name);
        RecognizerTimingTracker tracker(0.125, 0.05);
        for (const Report& report : sequence.reports) {
            EXPECT_EQ(tracker.submit(report.source, report.at), report.expected) << report.at;
        }
        EXPECT_EQ(tracker.waiting(roviro), sequence.waitingRoviro);
        EXPECT_EQ(tracker.waiting(native), sequence.waitingNative);
    }
}

TEST(RecognizerTimingTracker, ResetForgetsWaitingReportsAndEchoTimesButKeepsMatches) {
    RecognizerTimingTracker tracker(0.125, 0.05);
    ASSERT_FALSE(tracker.submit(roviro, 1.0));
    ASSERT_TRUE(tracker.submit(native, 1.02));
    ASSERT_FALSE(tracker.submit(roviro, 2.0));
    tracker.reset();
    EXPECT_TRUE(tracker.waiting(roviro).empty());
    EXPECT_FALSE(tracker.submit(native, 2.01));  // the Roviro report at 2.0 is forgotten
    // 2.03 lies within 50 ms of the forgotten 2.0, but that time is gone: no echo, so it waits
    // and pairs with the Korvath report.
    EXPECT_EQ(tracker.submit(roviro, 2.03), (RecognizerTimingPair{2.03, 2.01}));
    EXPECT_EQ(tracker.matchedNative(), (std::vector<double>{1.02, 2.01}));
    EXPECT_EQ(tracker.matchedRoviro(), (std::vector<double>{1.0, 2.03}));
}

TEST(RecognizerTimingTracker, MatchedListsKeepTheNewest200) {
    RecognizerTimingTracker tracker(0.125, 0.05);
    for (int i = 0; i < 205; ++i) {
        tracker.submit(roviro, i * 1.0);
        ASSERT_TRUE(tracker.submit(native, i * 1.0 + 0.01).has_value()) << i;
    }
    const auto matched = tracker.matchedNative();
    ASSERT_EQ(matched.size(), 200u);
    EXPECT_DOUBLE_EQ(matched.front(), 5.01);
    EXPECT_DOUBLE_EQ(matched.back(), 204.01);
    EXPECT_EQ(tracker.matchedRoviro().size(), 200u);
}

TEST(RecognizerTimingTracker, ConcurrentSubmitsPairEveryPopExactlyOnce) {
    RecognizerTimingTracker tracker(0.125, 0.05);
    constexpr int pops = 400;
    std::vector<int> pairs(2, 0);
    // Each pop's reports lie 1 s apart from the next pop's, so any interleaving pairs each once.
    auto submitAll = [&](PopEventSource source, double offset, int& count) {
        for (int i = 0; i < pops; ++i) {
            if (tracker.submit(source, i * 1.0 + offset)) ++count;
        }
    };
    std::thread first(submitAll, roviro, 0.0, std::ref(pairs[0]));
    std::thread second(submitAll, native, 0.02, std::ref(pairs[1]));
    first.join();
    second.join();
    // Pops the other thread had already passed are pruned, never paired twice.
    EXPECT_LE(pairs[0] + pairs[1], pops);
    const auto matchedNative = tracker.matchedNative();
    const auto matchedRoviro = tracker.matchedRoviro();
    ASSERT_EQ(matchedNative.size(), matchedRoviro.size());
    EXPECT_EQ(static_cast<int>(matchedNative.size()), std::min(pairs[0] + pairs[1], 200));
    for (std::size_t i = 0; i < matchedNative.size(); ++i) {
        EXPECT_NEAR(matchedNative[i] - matchedRoviro[i], 0.02, 1e-9);
    }
}

TEST(RecognizerTimingSummary, RunningMeanInMilliseconds) {
    RecognizerTimingSummary summary;
    EXPECT_EQ(summary, RecognizerTimingSummary{});
    summary = summary.adding({10.000, 10.040});
    ASSERT_TRUE(summary.averageKorvathMinusRoviroMilliseconds);
    EXPECT_NEAR(*summary.averageKorvathMinusRoviroMilliseconds, 40.0, 1e-9);
    summary = summary.adding({20.030, 20.000});  // Korvath first: −30 ms
    summary = summary.adding({30.000, 30.020});
    EXPECT_EQ(summary.pairCount, 3);
    EXPECT_NEAR(*summary.averageKorvathMinusRoviroMilliseconds, 10.0, 1e-9);
    EXPECT_EQ(summary.latest, (RecognizerTimingPair{30.000, 30.020}));
}

TEST(RecognizerTimingText, FooterTexts) {
    const RecognizerTimingSummary empty;
    const RecognizerTimingSummary one = empty.adding({10.000, 10.040});
    const RecognizerTimingSummary korvathFirst = empty.adding({10.012, 10.000});
    const RecognizerTimingSummary same = empty.adding({10.0, 10.0});
    struct Case {
        const RecognizerTimingSummary* summary;
        const char* latest;
        const char* average;
    };
    const Case cases[] = {
        {&empty, "Last —", "Avg — · 0 pairs"},
        {&one, "Last Roviro → Korvath 40 ms", "Avg K−P +40 ms · 1 pairs"},
        {&korvathFirst, "Last Korvath → Roviro 12 ms", "Avg K−P -12 ms · 1 pairs"},
        {&same, "Last Roviro → Korvath 0 ms", "Avg K−P +0 ms · 1 pairs"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RecognizerTimingText::latest(*c.summary), c.latest);
        EXPECT_EQ(RecognizerTimingText::average(*c.summary), c.average);
    }
    EXPECT_EQ(RecognizerTimingText::title(512), "Recognizer timing · 512f");
    EXPECT_EQ(RecognizerTimingText::title(1024), "Recognizer timing · 1024f");
}

}  // namespace
}  // namespace recognizer_timing_tracker_tests
}  // namespace burlix
