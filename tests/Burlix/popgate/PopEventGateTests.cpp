#include "Burlix/popgate/PopEventGate.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace burlix {
namespace pop_event_gate_tests {
namespace {

using Decision = PopEventGate::Decision;
using Identity = PopRecognizerIdentity;

struct Report {
    PopEventSource source;
    std::optional<Identity> identity;
    double at;
    Decision expected;
};

TEST(PopEventGate, EchoesDuplicatesAndNewPops) {
    const auto roviro = PopEventSource::roviro, native = PopEventSource::native, talon = PopEventSource::talon;
    const auto accepted = Decision::accepted(), echo = Decision::echo();
    struct Case {
        const char* name;
        std::vector<Report> reports;
    };
    const std::vector<Case> cases = {
        {"native roviro first, then korvath within the match window",
         {{roviro, Identity::nativeRoviro, 10.000, accepted},
          {native, std::nullopt, 10.060, Decision::duplicate(Identity::nativeRoviro)}}},
        {"an echo chain follows the latest report",
         {{native, std::nullopt, 10.000, accepted}, {native, std::nullopt, 10.030, echo}, {native, std::nullopt, 10.070, echo}}},
        {"the same recogniser beyond the echo window is a new pop",
         {{native, std::nullopt, 10.000, accepted}, {native, std::nullopt, 10.080, accepted}}},
        {"exactly the match window apart is one pop",
         {{talon, std::nullopt, 10.0, accepted}, {native, std::nullopt, 10.125, Decision::duplicate(Identity::talon)}}},
        {"just beyond the match window is two pops",
         {{talon, std::nullopt, 10.0, accepted}, {native, std::nullopt, 10.1251, accepted}}},
        {"a late report with an earlier time still loses",
         {{talon, std::nullopt, 10.05, accepted}, {roviro, std::nullopt, 10.0, Decision::duplicate(Identity::talon)}}},
        {"the source gives the identity when none is passed",
         {{roviro, std::nullopt, 1.0, accepted}, {roviro, Identity::bridgedRoviro, 1.02, echo},
          {roviro, Identity::nativeRoviro, 1.03, Decision::duplicate(Identity::bridgedRoviro)}}},
        {"a third recogniser joins the pop its first one opened",
         {{native, std::nullopt, 5.0, accepted}, {talon, std::nullopt, 5.05, Decision::duplicate(Identity::korvath)},
          {roviro, std::nullopt, 5.1, Decision::duplicate(Identity::korvath)}}},
        {"a report going back in time is no echo",
         {{native, std::nullopt, 5.0, accepted}, {native, std::nullopt, 4.98, accepted}}},
        {"a recogniser's second pop never joins its own first",
         {{native, std::nullopt, 5.0, accepted}, {native, std::nullopt, 5.1, accepted},
          {talon, std::nullopt, 5.11, Decision::duplicate(Identity::korvath)},
          {roviro, std::nullopt, 5.12, Decision::duplicate(Identity::korvath)}}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        PopEventGate gate;
        for (const auto& report : test.reports)
            EXPECT_EQ(gate.admit(report.source, report.at, report.identity), report.expected) << "at " << report.at;
    }
}

TEST(PopEventGate, WithdrawnReportLeavesNoTrace) {
    PopEventGate gate;
    ASSERT_EQ(gate.admit(PopEventSource::native, 9.0, std::nullopt), Decision::accepted());
    ASSERT_EQ(gate.admit(PopEventSource::native, 10.0, std::nullopt), Decision::accepted());
    gate.discardUnclickedPop(PopEventSource::native, 10.0, std::nullopt);
    // Another recogniser's report of the same moment is a pop of its own now.
    EXPECT_EQ(gate.admit(PopEventSource::talon, 10.01, std::nullopt), Decision::accepted());
    // And the recogniser's last report is 9.0 again, so 10.03 is no echo of the withdrawn 10.0.
    EXPECT_EQ(gate.admit(PopEventSource::native, 10.03, std::nullopt), Decision::duplicate(Identity::talon));
}

TEST(PopEventGate, WithdrawingTheFirstReportForgetsTheRecogniser) {
    PopEventGate gate;
    ASSERT_EQ(gate.admit(PopEventSource::talon, 3.0, std::nullopt), Decision::accepted());
    gate.discardUnclickedPop(PopEventSource::talon, 3.0, std::nullopt);
    EXPECT_EQ(gate.admit(PopEventSource::talon, 3.01, std::nullopt), Decision::accepted());
}

TEST(PopEventGate, WithdrawingTouchesOnlyALoneReportAtThatExactTime) {
    PopEventGate gate;
    ASSERT_EQ(gate.admit(PopEventSource::native, 1.0, std::nullopt), Decision::accepted());
    ASSERT_EQ(gate.admit(PopEventSource::talon, 1.05, std::nullopt), Decision::duplicate(Identity::korvath));
    // Joined by talon: the pop is not korvath's alone any more, so it stays.
    gate.discardUnclickedPop(PopEventSource::native, 1.0, std::nullopt);
    // Another time: nothing happens either.
    gate.discardUnclickedPop(PopEventSource::native, 1.0001, std::nullopt);
    EXPECT_EQ(gate.admit(PopEventSource::roviro, 1.06, std::nullopt), Decision::duplicate(Identity::korvath));
    EXPECT_EQ(gate.admit(PopEventSource::native, 1.04, std::nullopt), Decision::echo());
}

}  // namespace
}  // namespace pop_event_gate_tests
}  // namespace burlix
