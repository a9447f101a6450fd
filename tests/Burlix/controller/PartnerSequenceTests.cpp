#include "Burlix/controller/PartnerSequence.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace burlix {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Readable steps in failure messages.
void PrintTo(const PartnerSequence::Step& step, std::ostream* out) {
    *out << "{at " << step.at << " kind " << static_cast<int>(step.result.kind) << "/" << step.result.count
         << " calls";
    for (double t : step.callTimes) *out << " " << t;
    *out << " events";
    for (double t : step.eventTimes) *out << " " << t;
    *out << " discarded";
    for (double t : step.discardedCallTimes) *out << " " << t;
    *out << " span " << step.span.value_or(nan) << " miss " << step.miss.value_or(nan) << "}";
}

namespace partner_sequence_tests {
namespace {

using Result = SoundSequence::Result;
using Step = PartnerSequence::Step;
using Direction = PartnerLookbackSettings::Direction;

PartnerLookback::Partner partner(double offset, float score = 0.9f, float power = 100) {
    return {offset, score, power, true};
}

// A report of a call with power gate 100 and the given partners.
PartnerLookback::Report report(std::optional<PartnerLookback::Partner> before,
                               std::optional<PartnerLookback::Partner> after) {
    PartnerLookback::Report result;
    result.gate = 100;
    result.before = before;
    result.after = after;
    return result;
}

// One line of a script: a heard call, a report for the call at a time, an advance, or a reset.
struct Call {
    double at;
};
struct Report {
    double at;
    PartnerLookback::Report report;
};
struct Advance {
    double through;
    std::vector<Step> expected;
    double cooldown = 0;
};
struct Reset {
    double at;
};
using Line = std::variant<Call, Report, Advance, Reset>;

struct Script {
    std::string name;
    std::int64_t requiredCalls;
    PartnerLookbackSettings lookback;
    std::vector<Line> lines;
    // Checked after the last line, when given: the completed call → event times.
    std::optional<std::map<double, std::vector<double>>> completedGroups;

    Script(std::string name, std::int64_t requiredCalls, PartnerLookbackSettings lookback, std::vector<Line> lines,
           std::optional<std::map<double, std::vector<double>>> completedGroups = std::nullopt)
        : name(std::move(name)), requiredCalls(requiredCalls), lookback(lookback), lines(std::move(lines)),
          completedGroups(std::move(completedGroups)) {}
};

Step step(double at, Result result, std::vector<double> calls, std::vector<double> events,
          std::vector<double> discarded = {}, std::optional<double> span = std::nullopt,
          std::optional<double> miss = std::nullopt) {
    return {at, result, std::move(calls), std::move(events), std::move(discarded), span, miss};
}

PartnerLookbackSettings lookback(double maxSeparationMs, Direction direction = Direction::both) {
    PartnerLookbackSettings settings;
    settings.maxSeparationMs = maxSeparationMs;
    settings.direction = direction;
    return settings;
}

TEST(PartnerSequence, ScriptsOfCallsReportsAndAdvancesGiveTheirSteps) {
    const Result one = Result::progress(1), done = Result::complete(), no = Result::ignored();
    PartnerLookbackSettings scoreless;
    scoreless.minScore = 0.95f;
    PartnerLookbackSettings absolute;
    absolute.powerMode = PartnerLookbackSettings::PowerMode::absolute;
    absolute.minPower = 150;

    // Partner frames at the times the sequence computes them: call time plus offset.
    const double after = 10.0 + 0.150;
    const double early = 10.62 + -0.22;

    const std::vector<Script> scripts = {
        {"two heard calls make a double", 2, {},
         {Call{10.0}, Call{10.5},
          Advance{11, {step(10.0, one, {10.0}, {10.0}), step(10.5, done, {10.0, 10.5}, {10.0, 10.5}, {}, 0.5)}}},
         std::map<double, std::vector<double>>{{10.0, {10.0, 10.5}}, {10.5, {10.0, 10.5}}}},
        {"a call and its after partner make a double", 2, {},
         {Call{10.0}, Report{10.0, report(std::nullopt, partner(0.150))},
          Advance{10.2, {step(10.0, one, {10.0}, {10.0}), step(after, done, {10.0}, {10.0, after}, {}, after - 10.0)}}},
         std::map<double, std::vector<double>>{{10.0, {10.0, after}}}},
        {"a partner beyond the maximum separation is no event", 2, {},
         {Call{10.0}, Report{10.0, report(std::nullopt, partner(0.300))},
          Advance{10.5, {step(10.0, one, {10.0}, {10.0})}}}},
        {"direction before ignores an after partner", 2, lookback(250, Direction::before),
         {Call{10.0}, Report{10.0, report(std::nullopt, partner(0.150))},
          Advance{10.5, {step(10.0, one, {10.0}, {10.0})}}}},
        {"direction after takes an after partner", 2, lookback(250, Direction::after),
         {Call{10.0}, Report{10.0, report(partner(-0.150), partner(0.150))},
          Advance{10.5, {step(10.0, one, {10.0}, {10.0}), step(after, done, {10.0}, {10.0, after}, {}, after - 10.0)}}}},
        {"a partner below the minimum score is no event", 2, scoreless,
         {Call{10.0}, Report{10.0, report(std::nullopt, partner(0.150, 0.9f))},
          Advance{10.5, {step(10.0, one, {10.0}, {10.0})}}}},
        {"a partner below half the gate is no event", 2, {},
         {Call{10.0}, Report{10.0, report(std::nullopt, partner(0.150, 0.9f, 49))},
          Advance{10.5, {step(10.0, one, {10.0}, {10.0})}}}},
        {"the absolute power mode ignores the gate", 2, absolute,
         {Call{10.0}, Report{10.0, report(partner(-0.150, 0.9f, 149), partner(0.150, 0.9f, 150))},
          Advance{10.5, {step(10.0, one, {10.0}, {10.0}), step(after, done, {10.0}, {10.0, after}, {}, after - 10.0)}}}},
        {"a report before its exact call is used", 2, {},
         {Report{10.0, report(std::nullopt, partner(0.150))}, Call{10.0},
          Advance{10.2, {step(10.0, one, {10.0}, {10.0}), step(after, done, {10.0}, {10.0, after}, {}, after - 10.0)}}}},
        {"a report 1e-9 s off its call stays early and is dropped", 2, {},
         {Report{10.0 + 1e-9, report(std::nullopt, partner(0.150))}, Call{10.0},
          Advance{10.2, {step(10.0, one, {10.0}, {10.0})}}}},
        {"a frame near another heard call is that call, not a partner", 2, lookback(250),
         {Call{10.0}, Call{10.2}, Report{10.2, report(std::nullopt, partner(-0.150))},
          Report{10.0, report(std::nullopt, partner(0.250))},
          Advance{10.5, {step(10.0, one, {10.0}, {10.0}), step(10.2, done, {10.0, 10.2}, {10.0, 10.2}, {}, 10.2 - 10.0)}}}},
        {"two partners within the minimum separation give one event", 3, {},
         {Call{10.0}, Call{10.3}, Report{10.0, report(std::nullopt, partner(0.150))},
          Report{10.3, report(partner(-0.120), std::nullopt)},
          Advance{10.5,
                  {step(10.0, one, {10.0}, {10.0}), step(after, Result::progress(2), {10.0}, {10.0, after}),
                   step(10.3, done, {10.0, 10.3}, {10.0, after, 10.3}, {}, 10.3 - 10.0)}}}},
        {"one required call: partners give no steps", 1, {},
         {Call{10.0}, Report{10.0, report(std::nullopt, partner(0.150))}, Call{10.5},
          Advance{11, {step(10.0, done, {10.0}, {10.0}), step(10.5, done, {10.5}, {10.5})}}}},
        {"three required calls: a partner joins a call without a separation check", 3, {},
         {Call{10.0}, Call{10.5}, Report{10.5, report(std::nullopt, partner(0.2))},
          Advance{11,
                  {step(10.0, one, {10.0}, {10.0}), step(10.5, Result::progress(2), {10.0, 10.5}, {10.0, 10.5}),
                   step(10.5 + 0.2, done, {10.0, 10.5}, {10.0, 10.5, 10.5 + 0.2}, {}, 10.5 + 0.2 - 10.0)}}}},
        {"three required calls: a partner never joins partners alone", 3, {},
         {Call{10.0}, Call{10.3}, Call{10.6}, Call{11.2}, Report{10.6, report(std::nullopt, partner(0.2))},
          Report{11.2, report(partner(-0.2), std::nullopt)},
          Advance{12,
                  {step(10.0, one, {10.0}, {10.0}), step(10.3, Result::progress(2), {10.0, 10.3}, {10.0, 10.3}),
                   step(10.6, done, {10.0, 10.3, 10.6}, {10.0, 10.3, 10.6}, {}, 10.6 - 10.0),
                   step(10.6 + 0.2, one, {}, {10.6 + 0.2}), step(11.2 - 0.2, one, {}, {11.2 - 0.2}),
                   step(11.2, Result::progress(2), {11.2}, {11.2 - 0.2, 11.2})}}}},
        {"the 10.00/10.62 abandonment pairs the partner with the later call", 2, lookback(250),
         {Call{10.0}, Call{10.62}, Report{10.62, report(partner(-0.22), std::nullopt)},
          Advance{11,
                  {step(10.0, one, {10.0}, {10.0}), step(early, one, {}, {early}, {10.0}),
                   step(10.62, done, {10.62}, {early, 10.62}, {}, 10.62 - early)}}},
         std::map<double, std::vector<double>>{{10.62, {early, 10.62}}}},
        {"a call within the cooldown is ignored and leaves the group", 2, {},
         {Call{10.0}, Call{10.5}, Call{11.0},
          Advance{12,
                  {step(10.0, one, {10.0}, {10.0}), step(10.5, done, {10.0, 10.5}, {10.0, 10.5}, {}, 0.5),
                   step(11.0, no, {}, {}, {}, 0.5)},
                  1.0}}},
        {"an advance to the watermark or NaN gives nothing", 2, {},
         {Call{10.0}, Advance{10.1, {step(10.0, one, {10.0}, {10.0})}}, Call{10.5}, Advance{10.1, {}},
          Advance{nan, {}}, Advance{10.6, {step(10.5, done, {10.0, 10.5}, {10.0, 10.5}, {}, 0.5)}}}},
        {"after a reset, earlier reports and calls at the reset are refused", 2, {},
         {Call{19.5}, Reset{20}, Report{19.9, report(std::nullopt, partner(0.15))}, Call{20},
          Call{20.3}, Report{20.3, report(std::nullopt, partner(0.15))},
          Advance{21, {step(20.3, one, {20.3}, {20.3}), step(20.3 + 0.15, done, {20.3}, {20.3, 20.3 + 0.15}, {}, 20.3 + 0.15 - 20.3)}}}},
        {"a second call within 1e-6 s is ignored", 2, {},
         {Call{10.0}, Call{10.0 + 5e-7}, Advance{10.5, {step(10.0, one, {10.0}, {10.0})}}}},
        {"a group given up one call short reports its miss", 2, {},
         {Call{10.0}, Call{11.0}, Advance{12, {step(10.0, one, {10.0}, {10.0}), step(11.0, one, {11.0}, {11.0}, {10.0}, std::nullopt, 1.0)}}}},
    };

    for (const Script& script : scripts) {
        SCOPED_TRACE(script.name);
        PartnerSequence sequence;
        sequence.lookback = script.lookback;
        RoviroSoundSettings settings;
        settings.requiredCalls = script.requiredCalls;
        for (std::size_t index = 0; index < script.lines.size(); ++index) {
            SCOPED_TRACE("line " + std::to_string(index));
            std::visit(
                [&](const auto& line) {
                    using T = std::decay_t<decltype(line)>;
                    if constexpr (std::is_same_v<T, Call>) {
                        sequence.noteCall(line.at);
                    } else if constexpr (std::is_same_v<T, Report>) {
                        sequence.noteReport(line.report, line.at);
                    } else if constexpr (std::is_same_v<T, Reset>) {
                        sequence.reset(line.at);
                    } else {
                        EXPECT_EQ(sequence.advance(line.through, settings, line.cooldown), line.expected);
                    }
                },
                script.lines[index]);
        }
        if (script.completedGroups) {
            EXPECT_EQ(sequence.completedGroups(), *script.completedGroups);
        }
    }
}

TEST(PartnerSequence, ThePredicateIsAskedLastAndCanRefuseAFrame) {
    PartnerSequence sequence;
    RoviroSoundSettings settings;
    settings.requiredCalls = 2;
    sequence.noteCall(10.0);
    sequence.noteReport(report(partner(-0.3), partner(0.15)), 10.0);
    std::vector<double> asked;
    const auto steps = sequence.advance(10.5, settings, 0, [&](double frameAt) {
        asked.push_back(frameAt);
        return false;
    });
    // The before partner fails the separation check and is never asked about.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_DOUBLE_EQ(asked[0], 10.15);
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].result, Result::progress(1));
}

TEST(PartnerSequence, CompletedEventTimesAndPruningFollowTheClock) {
    PartnerSequence sequence;
    RoviroSoundSettings settings;
    settings.requiredCalls = 2;
    sequence.noteCall(10.0);
    sequence.noteReport(report(std::nullopt, partner(0.15)), 10.0);
    sequence.noteReport(report(std::nullopt, std::nullopt), 30.0);  // early, for a call never noted
    sequence.advance(10.5, settings, 0);
    const std::vector<double> expected{10.0, 10.0 + 0.15};
    EXPECT_EQ(sequence.completedEventTimes(10.01, 0.02), expected);
    EXPECT_EQ(sequence.completedEventTimes(10.03, 0.02), std::nullopt);
    EXPECT_EQ(sequence.pendingCallTimes(), std::vector<double>{});
    EXPECT_EQ(sequence.earlyReportCount(), 1u);

    // Ten seconds (the least the sequence keeps) after the call it is still known; past it, gone.
    sequence.advance(20.0, settings, 0);
    EXPECT_EQ(sequence.anchorCount(), 1u);
    EXPECT_TRUE(sequence.completedEventTimes(10.0, 0.02));
    sequence.advance(30.5, settings, 0);
    EXPECT_EQ(sequence.anchorCount(), 0u);
    EXPECT_EQ(sequence.completedEventTimes(10.0, 0.02), std::nullopt);
    EXPECT_TRUE(sequence.completedCalls().empty());
    EXPECT_EQ(sequence.earlyReportCount(), 0u);
}

}  // namespace
}  // namespace partner_sequence_tests
}  // namespace burlix
