#include "tools/models/GateComparison.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace burlix {
namespace gate_comparison_tests {
namespace {

using tools::GateCurve;

struct Measured {
    double cutoff, speech, music, effects, lips;
};

GateCurve curve(double defaultCutoff, const std::vector<Measured>& measured) {
    GateCurve result;
    result.defaultCutoff = defaultCutoff;
    for (const Measured& m : measured) {
        result.points.push_back({m.cutoff, {{"speech", m.speech}, {"music", m.music}}, {{"effects", m.effects}, {"lips", m.lips}}});
    }
    return result;
}

// The shipped model: each step down in cutoff doubles its false pops and hears a tenth more.
const GateCurve kShipped = curve(0.93, {{0.96, 0.25, 1, 0.40, 0.30},
                                        {0.93, 0.5, 2, 0.50, 0.40},
                                        {0.90, 1, 4, 0.60, 0.50},
                                        {0.80, 2, 8, 0.70, 0.60}});

TEST(GateComparison, ACandidateShipsOnlyWhenItHearsAsMuchOfEveryFamilyAtEqualFalsePops) {
    struct Case {
        const char* name;
        GateCurve candidate;
        bool ships;
        std::set<std::string> lost;  // positive families lost on some row
    };
    const Case cases[] = {
        {"the same curve reached at other cutoffs ties everywhere",
         curve(0.95, {{0.97, 0.25, 1, 0.40, 0.30}, {0.95, 0.5, 2, 0.50, 0.40}, {0.93, 1, 4, 0.60, 0.50}, {0.85, 2, 8, 0.70, 0.60}}),
         true, {}},
        {"hearing more of every family at the same false pops wins",
         curve(0.93, {{0.96, 0.25, 1, 0.45, 0.35}, {0.93, 0.5, 2, 0.55, 0.45}, {0.90, 1, 4, 0.65, 0.55}, {0.80, 2, 8, 0.75, 0.65}}),
         true, {}},
        // Pooled over clips, many more lips would outweigh two pop effects; each family counts alone.
        {"more lips do not make up for fewer pop effects",
         curve(0.93, {{0.96, 0.25, 1, 0.39, 0.50}, {0.93, 0.5, 2, 0.49, 0.60}, {0.90, 1, 4, 0.59, 0.70}, {0.80, 2, 8, 0.69, 0.80}}),
         false, {"effects"}},
        {"firing twice as often on music loses on music's points alone",
         curve(0.93, {{0.96, 0.25, 2, 0.40, 0.30}, {0.93, 0.5, 4, 0.50, 0.40}, {0.90, 1, 8, 0.60, 0.50}, {0.80, 2, 16, 0.70, 0.60}}),
         false, {"effects", "lips"}},
        // At its default it hears 58% of effects against 50%, but only by firing twice as often:
        // at the shipped model's false pops it hears 48%.
        {"hearing more only by firing more is refused",
         curve(0.93, {{0.96, 0.5, 2, 0.48, 0.38}, {0.93, 1, 4, 0.58, 0.48}, {0.90, 2, 8, 0.68, 0.58}, {0.80, 4, 16, 0.75, 0.65}}),
         false, {"effects", "lips"}},
        {"a candidate that fires too often even at its highest cutoff hears almost nothing at the rate",
         curve(0.93, {{0.99, 3, 1, 0.90, 0.90}, {0.93, 4, 2, 0.95, 0.95}}), false, {"effects", "lips"}},
    };
    const double fixed[] = {1.0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const tools::GateVerdict verdict = tools::compareAtEqualFalsePops(kShipped, c.candidate, fixed);
        EXPECT_EQ(verdict.ships, c.ships);
        EXPECT_EQ(verdict.reasons.empty(), c.ships);
        // Two negative families, each at the shipped default's rate and at one a minute.
        ASSERT_EQ(verdict.rows.size(), 4U);
        std::set<std::string> lost;
        for (const tools::GateRow& row : verdict.rows) lost.insert(row.lost.begin(), row.lost.end());
        EXPECT_EQ(lost, c.lost);
        // The printed table ends in the verdict, then its reasons.
        const std::vector<std::string> table = verdict.table();
        const auto said = std::find_if(table.begin(), table.end(),
                                       [](const std::string& line) { return line.starts_with("  verdict: "); });
        ASSERT_NE(said, table.end());
        EXPECT_EQ(said->find("refused") == std::string::npos, c.ships);
        EXPECT_EQ(static_cast<std::size_t>(std::count_if(said, table.end(),
                                                         [](const std::string& line) { return line.starts_with("    "); })),
                  verdict.reasons.size());
    }
}

// The sets the gate has are small: two recorded pop effects, under a minute of typing. A verdict
// must not turn on one clip or one false pop.
TEST(GateComparison, OnlyWhatTheSetsCanTellDecides) {
    const GateCurve firesTwiceOnMusic =
        curve(0.93, {{0.96, 0.25, 2, 0.40, 0.30}, {0.93, 0.5, 4, 0.50, 0.40}, {0.90, 1, 8, 0.60, 0.50}, {0.80, 2, 16, 0.70, 0.60}});
    const auto lower = [](double effects, double lips) {
        return curve(0.93, {{0.96, 0.25, 1, 0.40 - effects, 0.30 - lips},
                            {0.93, 0.5, 2, 0.50 - effects, 0.40 - lips},
                            {0.90, 1, 4, 0.60 - effects, 0.50 - lips},
                            {0.80, 2, 8, 0.70 - effects, 0.60 - lips}});
    };
    struct Case {
        const char* name;
        double effectsClips, lipsClips, musicMinutes;
        GateCurve candidate;
        bool ships;
        std::set<std::string> lost;
        std::size_t unjudgedRows;
    };
    const Case cases[] = {
        // Two standard errors of a difference near 50% over 96 clips are 14 points.
        {"three points fewer of 96 pop effects is chance", 96, 700, 20, lower(0.03, 0), true, {}, 0},
        {"twenty points fewer of 96 pop effects is a loss", 96, 700, 20, lower(0.20, 0), false, {"effects"}, 0},
        // Over 700 clips two standard errors are about 5 points.
        {"eight points fewer of 700 lips is a loss", 96, 700, 20, lower(0, 0.08), false, {"lips"}, 0},
        {"with no size given every difference counts", 0, 0, 0, lower(0.03, 0), false, {"effects"}, 0},
        // Half a minute of music holds one false pop at two a minute: neither music point is judged.
        {"a family too short for its rates decides nothing", 1000, 1000, 0.5, firesTwiceOnMusic, true, {}, 2},
        // Two minutes hold four false pops at the shipped rate (judged), two at one a minute (not).
        {"a family long enough for one rate is judged at that one", 1000, 1000, 2, firesTwiceOnMusic, false,
         {"effects", "lips"}, 1},
    };
    const double fixed[] = {1.0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GateCurve shipped = kShipped;
        if (c.effectsClips > 0) shipped.positiveClips = {{"effects", c.effectsClips}, {"lips", c.lipsClips}};
        if (c.musicMinutes > 0) shipped.negativeMinutes = {{"speech", 20}, {"music", c.musicMinutes}};
        const tools::GateVerdict verdict = tools::compareAtEqualFalsePops(shipped, c.candidate, fixed);
        EXPECT_EQ(verdict.ships, c.ships);
        std::set<std::string> lost;
        std::size_t unjudged = 0;
        for (const tools::GateRow& row : verdict.rows) {
            lost.insert(row.lost.begin(), row.lost.end());
            if (!row.judged) {
                ++unjudged;
                EXPECT_TRUE(row.lost.empty());
            }
        }
        EXPECT_EQ(lost, c.lost);
        EXPECT_EQ(unjudged, c.unjudgedRows);
    }
}

TEST(GateComparison, EachModelWorksAtTheCutoffThatGivesTheRate) {
    // The shipped model at its own default rate on speech works at its default cutoff.
    const auto atDefault = tools::operatingPoint(kShipped, "speech", 0.5);
    EXPECT_DOUBLE_EQ(atDefault.cutoff, 0.93);
    EXPECT_DOUBLE_EQ(atDefault.heard.at("effects"), 0.50);
    // Between measured cutoffs the cutoff and the shares follow the false rate on a straight line.
    const auto between = tools::operatingPoint(kShipped, "speech", 0.75);
    EXPECT_NEAR(between.cutoff, 0.915, 1e-12);
    EXPECT_NEAR(between.heard.at("lips"), 0.45, 1e-12);
    EXPECT_FALSE(between.belowRate);
    // More than the lowest cutoff measured gives: the model works there, below the rate.
    const auto beyond = tools::operatingPoint(kShipped, "music", 100);
    EXPECT_DOUBLE_EQ(beyond.cutoff, 0.80);
    EXPECT_TRUE(beyond.belowRate);
    // Fewer than the highest cutoff gives: towards where nothing fires and nothing is heard.
    const auto under = tools::operatingPoint(kShipped, "music", 0.5);
    EXPECT_NEAR(under.heard.at("effects"), 0.20, 1e-12);
}

TEST(GateComparison, ACandidateNotMeasuredOnAPositiveFamilyIsRefused) {
    GateCurve candidate = kShipped;
    for (GateCurve::Point& point : candidate.points) point.heard.erase("lips");
    const double fixed[] = {1.0};
    const tools::GateVerdict verdict = tools::compareAtEqualFalsePops(kShipped, candidate, fixed);
    EXPECT_FALSE(verdict.ships);
}

}  // namespace
}  // namespace gate_comparison_tests
}  // namespace burlix
