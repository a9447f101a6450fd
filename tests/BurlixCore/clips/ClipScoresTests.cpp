#include "BurlixCore/clips/ClipScores.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "BurlixCore/support/RecordCoding.h"

namespace burlix {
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

}  // namespace
}  // namespace burlix
