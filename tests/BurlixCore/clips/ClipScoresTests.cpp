#include "BurlixCore/clips/ClipScores.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <limits>

#include "BurlixCore/recognizer/RoviroLiveSampler.h"
#include "BurlixCore/support/RecordCoding.h"

namespace burlix {
namespace clip_scores_tests {
namespace {

using Runs = std::vector<std::vector<double>>;

TEST(ClipScores, RunsFromQualifyingFrames) {
    struct Row {
        const char* name;
        std::vector<bool> qualifying;
        double offset;
        Runs runs;
        double startSeconds;
    };
    const Row rows[] = {
        {"a gap splits runs", {true, true, false, true}, 0, {{0, 0.03}, {0.045, 0.06}}, 0},
        {"nothing qualifies", {false, false}, 0, {}, 0},
        {"offset before the run", {false, false, true, true, true}, -0.03, {{0, 0.045}}, -0.03},
        {"offset rounded", {true}, -0.0304, {{-0.03, -0.015}}, -0.03},
    };
    for (const auto& row : rows) {
        const std::vector<float> zeros(row.qualifying.size(), 0.0f);
        const auto scores = ClipScores::fromFrames("", false, row.offset, zeros, zeros, row.qualifying, std::nullopt,
                                                   std::nullopt, std::nullopt);
        EXPECT_EQ(scores.runs, row.runs) << row.name;
        EXPECT_EQ(scores.startSeconds, row.startSeconds) << row.name;
        EXPECT_EQ(scores.schemaVersion, 2);
        EXPECT_EQ(scores.frameIntervalSeconds, 0.015);
    }
}

TEST(ClipScores, FromFramesRoundsAndKeepsTheLabelTracks) {
    const std::vector<float> probability{0.12345f, 0.9996f, 0.0005f};
    const std::vector<float> power{40.5f, 99.49f, -2.5f};
    const std::vector<ClipScores::LabelScores> tracks{{"pop", {1000, 9999, 0}}};
    const auto scores = ClipScores::fromFrames("", true, 0, probability, power, {true, true, true},
                                               std::vector<std::string>{"pop"}, std::vector<std::int64_t>{-1, 0, 0},
                                               tracks);
    EXPECT_EQ(scores.probability, (std::vector<float>{0.123f, 1.0f, 0.001f}));
    EXPECT_EQ(scores.power, (std::vector<float>{41, 99, -3}));
    EXPECT_TRUE(scores.recomputed);
    EXPECT_EQ(scores.labels, std::vector<std::string>{"pop"});
    EXPECT_EQ(scores.label, (std::vector<std::int64_t>{-1, 0, 0}));
    EXPECT_EQ(scores.labelScores, tracks);
    EXPECT_EQ(tracks[0].probability(1), 0.9999f);
    EXPECT_EQ(tracks[0].probability(3), std::nullopt);
}

TEST(ClipScores, PermyriadValues) {
    const std::pair<float, std::uint16_t> rows[] = {
        {0.25f, 2500}, {1.5f, 10000}, {-0.2f, 0}, {0.00004f, 0}, {0.99995f, 10000},
        {std::numeric_limits<float>::quiet_NaN(), 10000}, {std::numeric_limits<float>::infinity(), 10000},
        {-std::numeric_limits<float>::infinity(), 0},
    };
    for (const auto& [probability, permyriad] : rows) {
        EXPECT_EQ(ClipScores::LabelScores::permyriadValue(probability), permyriad) << probability;
    }
}

TEST(ClipScores, Coding) {
    auto plain = ClipScores::fromFrames("", false, -0.03, std::vector<float>{0.1f, 0.9f}, std::vector<float>{20, 300},
                                        {false, true}, std::nullopt, std::nullopt, std::nullopt);
    auto labelled = plain;
    labelled.model = "standard";
    labelled.labels = std::vector<std::string>{"pop", "cluck"};
    labelled.label = std::vector<std::int64_t>{-1, 1};
    labelled.labelScores = std::vector<ClipScores::LabelScores>{{"pop", {0, 65535}}, {"cluck", {}}};
    for (const auto& scores : {plain, labelled}) EXPECT_EQ(test::throughJSON(scores), scores);
    EXPECT_EQ(test::keysOf(plain.toJSON()),
              (std::vector<std::string>{"frameIntervalSeconds", "model", "power", "probability", "recomputed", "runs",
                                        "schemaVersion", "startSeconds"}));
    EXPECT_EQ(labelled.toJSON()["labelScores"][0], test::parseJSON(R"({"label":"pop","permyriad":[0,65535]})"));
}

TEST(ClipScores, LabelTracksReadOlderUnits) {
    const std::string head =
        R"({"schemaVersion":2,"model":"","recomputed":false,"frameIntervalSeconds":0.015,"startSeconds":0,)"
        R"("probability":[],"power":[],"runs":[],"labelScores":[)";
    struct Row {
        const char* track;
        std::optional<std::vector<std::uint16_t>> permyriad;
    };
    const Row rows[] = {
        {R"({"label":"pop","percent":[50,100]})", std::vector<std::uint16_t>{5000, 10000}},
        {R"({"label":"pop","permille":[500,6553]})", std::vector<std::uint16_t>{5000, 65530}},
        {R"({"label":"pop","permyriad":[7],"percent":[50]})", std::vector<std::uint16_t>{7}},
        {R"({"label":"pop","permille":[6554]})", std::nullopt},
        {R"({"label":"pop","percent":[656]})", std::nullopt},
        {R"({"label":"pop","permyriad":[65536]})", std::nullopt},
        {R"({"label":"pop","permyriad":[-1]})", std::nullopt},
        {R"({"label":"pop","permyriad":[0.5]})", std::nullopt},
        {R"({"label":"pop"})", std::nullopt},
        {R"({"permyriad":[1]})", std::nullopt},
    };
    for (const auto& row : rows) {
        auto decoded = ClipScores::fromJSON(test::parseJSON(head + row.track + "]}"));
        ASSERT_EQ(decoded.has_value(), row.permyriad.has_value()) << row.track;
        if (decoded) {
            EXPECT_EQ(decoded->labelScores->at(0).permyriad, *row.permyriad) << row.track;
        }
    }
}

TEST(ClipScores, DecodingRequiresTheEightTrackKeys) {
    const auto complete = ClipScores{}.toJSON();
    for (const auto& key : test::keysOf(complete)) {
        auto missing = complete;
        missing.erase(key);
        EXPECT_FALSE(ClipScores::fromJSON(missing).has_value()) << key;
    }
    const char* wrongValues[] = {
        R"({"runs":[1]})", R"({"runs":[["a"]]})", R"({"probability":[true]})", R"({"label":[0.5]})",
        R"({"labels":[1]})", R"({"schemaVersion":"2"})",
    };
    for (const char* text : wrongValues) {
        auto json = complete;
        json.update(test::parseJSON(text));
        EXPECT_FALSE(ClipScores::fromJSON(json).has_value()) << text;
    }
    // Runs are taken as they are, whatever their length.
    auto odd = complete;
    odd["runs"] = test::parseJSON("[[1,2,3],[]]");
    auto decoded = ClipScores::fromJSON(odd);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->runs, (Runs{{1, 2, 3}, {}}));
}


// A track of `frames` frames from `start`, with one label track per entry of `labels`.
ClipScores track(double start, std::vector<float> power, std::vector<ClipScores::LabelScores> labels = {}) {
    ClipScores scores;
    scores.model = "earlier";
    scores.startSeconds = start;
    scores.probability.assign(power.size(), 0.5f);
    scores.power = std::move(power);
    scores.labelScores = std::move(labels);
    return scores;
}

TEST(ClipScores, PlacingCutsFramesAndRunsToTheClip) {
    auto scores = track(-2.0, std::vector<float>(300, 1.0f), {{"pop", std::vector<std::uint16_t>(300, 7)}});
    for (std::size_t i = 0; i < 300; ++i) scores.power[i] = static_cast<float>(i);
    scores.label = std::vector<std::int64_t>(300, 0);
    scores.labels = std::vector<std::string>{"pop"};
    scores.runs = {{-1.5, -1.2}, {-1.1, -0.9}, {0.5, 0.8}, {1.5, 4.5}, {2.5, 3.5}};
    const auto placed = scores.placed(1.0, 3.0, "standard");
    EXPECT_EQ(placed.startSeconds, 0.005);
    ASSERT_EQ(placed.power.size(), 200u);
    EXPECT_EQ(placed.power.front(), 67.0f);
    EXPECT_EQ(placed.power.back(), 266.0f);
    EXPECT_EQ(placed.probability.size(), 200u);
    EXPECT_EQ(placed.label->size(), 200u);
    EXPECT_EQ((*placed.labelScores)[0].permyriad.size(), 200u);
    EXPECT_EQ(placed.labels, scores.labels);
    // Before the clip, reaching into it, inside, running past its end, and after it.
    EXPECT_EQ(placed.runs, (Runs{{0, 0.1}, {1.5, 1.8}, {2.5, 3}}));
    EXPECT_EQ(placed.model, "standard");

    // A frame exactly at the clip's start is kept.
    const auto exact = track(-0.15, std::vector<float>(20, 1.0f)).placed(0, 1.0, "");
    EXPECT_EQ(exact.startSeconds, 0);
    EXPECT_EQ(exact.power.size(), 10u);
    EXPECT_EQ(exact.model, "");
}

TEST(ClipScores, PlacingWithNonFiniteOrHugeBoundsStaysBounded) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    struct Case {
        double pre;
        double length;
        std::size_t frames;
    };
    const Case cases[] = {
        {nan, 1.0, 0}, {0, nan, 0}, {infinity, 1.0, 0}, {0, infinity, 0},
        {-1e300, 1.0, 0}, {1e300, 1.0, 0}, {0, 1e300, 10}, {0, -5, 0},
    };
    const auto scores = track(0, std::vector<float>(10, 1.0f), {{"pop", std::vector<std::uint16_t>(10, 5000)}});
    for (const Case& c : cases) {
        const auto placed = scores.placed(c.pre, c.length, "m");
        EXPECT_EQ(placed.power.size(), c.frames) << c.pre << " " << c.length;
        EXPECT_EQ((*placed.labelScores)[0].permyriad.size(), c.frames) << c.pre << " " << c.length;
    }
}

TEST(ClipScores, HeardRangesMergeWithinTheJoinAndSortByPeak) {
    // Frames 0.015 s apart: pop qualifies at 0, 1 and 7 (a 0.09 s gap), hiss at 2 with a higher
    // peak, cluck only where the power is too low.
    std::vector<std::uint16_t> pop(12, 0), hiss(12, 0), cluck(12, 0);
    pop[0] = 6000;
    pop[1] = 7000;
    pop[7] = 6500;
    hiss[2] = 9000;
    cluck[10] = 9999;
    std::vector<float> power(12, 50.0f);
    power[10] = 1;
    const auto scores = track(0, power, {{"pop", pop}, {"cluck", cluck}, {"hiss", hiss}});
    const std::map<std::string, RoviroLiveThreshold> thresholds = {
        {"pop", {0.6f, 10}}, {"hiss", {0.9f, 10}}, {"cluck", {0.5f, 10}}};

    using Range = ClipScores::Heard::Range;
    const auto merged = scores.heard(thresholds, 1.0, 0, 0.1);
    ASSERT_EQ(merged.size(), 2u);
    EXPECT_EQ(merged[0].label, "hiss");
    EXPECT_EQ(merged[1].label, "pop");
    EXPECT_FLOAT_EQ(merged[1].peak, 0.7f);
    ASSERT_EQ(merged[1].ranges.size(), 1u);
    EXPECT_NEAR(merged[1].ranges[0].upper, 0.12, 1e-9);

    const auto separate = scores.heard(thresholds, 1.0, 0, 0.05);
    ASSERT_EQ(separate[1].ranges.size(), 2u);
    EXPECT_NEAR(separate[1].ranges[0].upper, 0.03, 1e-9);
    EXPECT_NEAR(separate[1].ranges[1].lower, 0.105, 1e-9);

    // Padding stays within the clip.
    const auto padded = scores.heard({{"hiss", {0.9f, 10}}}, 0.05, 0.5, 0);
    ASSERT_EQ(padded.size(), 1u);
    EXPECT_EQ(padded[0].ranges, (std::vector<Range>{{0, 0.05}}));

    EXPECT_TRUE(scores.heard({}, 1.0, 0, 0.1).empty());
    // A label track longer than the power track stops where the power ends.
    const auto shortPower = track(0, {50.0f}, {{"pop", {9000, 9000, 9000}}});
    const auto heardShort = shortPower.heard({{"pop", {0.5f, 10}}}, 1.0, 0, 0);
    ASSERT_EQ(heardShort.size(), 1u);
    EXPECT_EQ(heardShort[0].ranges, (std::vector<Range>{{0, 0.015}}));
}

TEST(ClipScores, LongestRunCountsConsecutiveQualifyingFrames) {
    const auto scores = track(0, {50, 50, 50, 1, 50, 50, 50, 50},
                              {{"pop", {9000, 9000, 0, 9000, 9000, 9000, 9000, 9000}}, {"pop", {9000}}});
    EXPECT_DOUBLE_EQ(scores.longestRun("pop", {0.9f, 10}), 4 * 0.015);
    EXPECT_DOUBLE_EQ(scores.longestRun("pop", {0.90001f, 10}), 0);
    EXPECT_DOUBLE_EQ(scores.longestRun("hiss", {0.1f, 0}), 0);
    EXPECT_DOUBLE_EQ(ClipScores{}.longestRun("pop", {0.1f, 0}), 0);
}

}  // namespace
}  // namespace clip_scores_tests
}  // namespace burlix
