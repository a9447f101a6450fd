#include "BurlixCore/recognizer/HarvestInfo.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "BurlixCore/support/RecordCoding.h"

namespace burlix {
namespace harvest_info_tests {
namespace {

QuietHit quietHit() {
    QuietHit hit;
    hit.frameIndex = 900;
    hit.band = QuietHit::Band::boosted;
    hit.label = "cluck";
    hit.score = 0.95f;
    hit.unboostedScore = 0.81f;
    hit.cutoff = 0.93f;
    hit.powerGate = 75;
    hit.power = 41;
    hit.boostDB = 6;
    hit.floor = 3;
    hit.durationSeconds = 0.3;
    hit.bestOffsetSeconds = 0.045;
    return hit;
}

HarvestInfo backgroundInfo() {
    return HarvestInfo{
        .recorder = "background",
        .confidence = 0.95f,
        .minimumConfidence = 0.9f,
        .power = 345.6f,
        .minimumPower = 100,
        .top = {{"pop", 0.95f}, {"cluck", 0.4f}, {"hiss", 0.12f}},
        .trigger = "pop",
        .durationSeconds = 1.234,
        .bestOffsetSeconds = 0.3,
        .scores = std::nullopt,
        .quietBoost = std::nullopt,
    };
}

TEST(QuietHit, DescribesItselfAsAHarvest) {
    const auto hit = quietHit();
    const auto info = hit.harvestInfo();
    EXPECT_EQ(info, (HarvestInfo{
                        .recorder = "quiet",
                        .confidence = 0.95f,
                        .minimumConfidence = 0.93f,
                        .power = 41,
                        .minimumPower = 3,
                        .top = {{"cluck", 0.95f}},
                        .trigger = "cluck",
                        .durationSeconds = 0.3,
                        .bestOffsetSeconds = 0.045,
                        .scores = std::nullopt,
                        .quietBoost = hit,
                    }));
    EXPECT_EQ(test::throughJSON(info), info);
}

TEST(QuietHit, Coding) {
    auto withoutUnboosted = quietHit();
    withoutUnboosted.unboostedScore.reset();
    withoutUnboosted.band = QuietHit::Band::belowFloor;
    for (const auto& hit : {quietHit(), withoutUnboosted}) EXPECT_EQ(test::throughJSON(hit), hit);
    EXPECT_FALSE(withoutUnboosted.toJSON().contains("unboostedScore"));
    EXPECT_EQ(quietHit().toJSON()["band"], test::parseJSON("\"boosted\""));
    EXPECT_EQ(test::keysOf(quietHit().toJSON()).size(), 13u);

    for (const char* key : {"frameIndex", "band", "label", "targetPower", "bestOffsetSeconds"}) {
        auto missing = quietHit().toJSON();
        missing.erase(key);
        EXPECT_FALSE(QuietHit::fromJSON(missing).has_value()) << key;
    }
    auto unknownBand = quietHit().toJSON();
    unknownBand["band"] = "Boosted";
    EXPECT_FALSE(QuietHit::fromJSON(unknownBand).has_value());
    for (const auto& band : allCases<QuietHit::Band>()) {
        EXPECT_EQ(fromRawValue<QuietHit::Band>(rawValue(band)), band);
    }
}

TEST(HarvestInfo, RoundTripsEverythingButTheScoreTrack) {
    auto quiet = quietHit().harvestInfo();
    auto bare = backgroundInfo();
    bare.top.clear();
    bare.trigger.reset();
    bare.durationSeconds.reset();
    bare.bestOffsetSeconds.reset();
    for (const auto& info : {backgroundInfo(), quiet, bare}) EXPECT_EQ(test::throughJSON(info), info);
    EXPECT_EQ(test::keysOf(bare.toJSON()),
              (std::vector<std::string>{"confidence", "minimumConfidence", "minimumPower", "power", "recorder", "top"}));

    auto scored = backgroundInfo();
    scored.scores = ClipScores{};
    EXPECT_EQ(scored.toJSON(), backgroundInfo().toJSON());
    auto decoded = test::throughJSON(scored);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->scores, std::nullopt);
    EXPECT_NE(*decoded, scored);
}

TEST(HarvestInfo, DecodingDropsNamesThatAreNotSoundNames) {
    auto json = backgroundInfo().toJSON();
    json["top"] = test::parseJSON(
        R"([{"label":"Pop","probability":0.9},{"label":"cluck","probability":0.4},{"label":"a12345678","probability":0.3},
            {"label":"hiss","probability":0.2}])");
    json["trigger"] = "Pop";
    auto hit = quietHit().toJSON();
    hit["label"] = "Quiet Cluck";
    json["quietBoost"] = hit;
    auto decoded = HarvestInfo::fromJSON(json);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().describe();
    EXPECT_EQ(decoded->top, (std::vector<HarvestInfo::Label>{{"cluck", 0.4f}, {"hiss", 0.2f}}));
    EXPECT_EQ(decoded->trigger, std::nullopt);
    EXPECT_EQ(decoded->quietBoost, std::nullopt);

    json.erase("top");
    decoded = HarvestInfo::fromJSON(json);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_TRUE(decoded->top.empty());
}

TEST(HarvestInfo, DecodingFailures) {
    auto unknown = HarvestInfo::fromJSON(test::parseJSON(R"({"recorder":"loud"})"));
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().path, "recorder");
    EXPECT_EQ(unknown.error().message, "unknown recorder");

    struct Row {
        const char* name;
        std::function<void(json::Value&)> change;
    };
    const Row rows[] = {
        {"no recorder", [](json::Value& j) { j.erase("recorder"); }},
        {"recorder not a string", [](json::Value& j) { j["recorder"] = 1; }},
        {"no confidence", [](json::Value& j) { j.erase("confidence"); }},
        {"no minimum power", [](json::Value& j) { j.erase("minimumPower"); }},
        {"power as text", [](json::Value& j) { j["power"] = "345"; }},
        {"top entry without probability", [](json::Value& j) { j["top"] = test::parseJSON(R"([{"label":"pop"}])"); }},
        {"top not a list", [](json::Value& j) { j["top"] = "pop"; }},
        {"trigger not a string", [](json::Value& j) { j["trigger"] = 3; }},
        {"duration as text", [](json::Value& j) { j["durationSeconds"] = "1"; }},
        {"quiet hit without band", [](json::Value& j) {
             auto hit = quietHit().toJSON();
             hit.erase("band");
             j["quietBoost"] = hit;
         }},
    };
    for (const auto& row : rows) {
        auto json = backgroundInfo().toJSON();
        row.change(json);
        EXPECT_FALSE(HarvestInfo::fromJSON(json).has_value()) << row.name;
    }
    // Null optionals read as absent.
    auto json = backgroundInfo().toJSON();
    json["trigger"] = nullptr;
    json["quietBoost"] = nullptr;
    auto decoded = HarvestInfo::fromJSON(json);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->trigger, std::nullopt);
}


TEST(HarvestInfo, SummaryLines) {
    struct Case {
        const char* what;
        HarvestInfo info;
        std::string expected;
    };
    auto base = [](std::string recorder, float minimum, float power, std::vector<HarvestInfo::Label> top,
                   std::optional<std::string> trigger, std::optional<double> duration) {
        return HarvestInfo{std::move(recorder), 0.5f, minimum, power, 10, std::move(top), std::move(trigger),
                           duration, std::nullopt, std::nullopt, std::nullopt};
    };
    HarvestInfo boosted = base("quiet", 0.5f, 41, {{"cluck", 0.95f}}, "cluck", 0.3);
    boosted.quietBoost = quietHit();
    HarvestInfo belowGate = base("quiet", 0.5f, 41, {}, std::nullopt, std::nullopt);
    belowGate.quietBoost = quietHit();
    belowGate.quietBoost->band = QuietHit::Band::belowGate;
    HarvestInfo quietTie = belowGate;
    quietTie.quietBoost->power = 40.5f;
    HarvestInfo boostedWithoutUnboosted = boosted;
    boostedWithoutUnboosted.quietBoost->unboostedScore = std::nullopt;
    boostedWithoutUnboosted.durationSeconds = std::nullopt;

    const std::vector<Case> cases = {
        {"background", backgroundInfo(), "Loud ≥ 90% · cluck 40%, hiss 12% · power 346 · 1.2 s"},
        {"boosted quiet hit", boosted, "Quiet ≥ 93% · unboosted 81% · power 41 +6.0 dB · 0.3 s"},
        {"boosted without an unboosted score", boostedWithoutUnboosted, "Quiet ≥ 93% · power 41 +6.0 dB"},
        {"quiet hit below the gate", belowGate, "Quiet ≥ 93% · power 41 under gate 75"},
        {"quiet form takes a tie to even", quietTie, "Quiet ≥ 93% · power 40 under gate 75"},
        {"standard form takes a tie away from zero", base("speech", 0, 40.5f, {}, std::nullopt, std::nullopt),
         "Speech · power 41"},
        {"every entry of the trigger's label is left out",
         base("background", 0, 1, {{"a", 0.9f}, {"b", 0.4f}, {"a", 0.2f}}, std::nullopt, std::nullopt),
         "Loud · b 40% · power 1"},
        {"a trigger that is not admitted gives way to the first admitted entry",
         base("background", 0, 1, {{"Secret", 0.9f}, {"pop", 0.8f}, {"hiss", 0.125f}}, "Pop", std::nullopt),
         "Loud · hiss 13% · power 1"},
        {"no admitted entries", base("speech", 0.5f, 120, {{"Secret", 0.9f}}, std::nullopt, std::nullopt),
         "Speech ≥ 50% · power 120"},
        {"a quiet recorder without its hit", base("quiet", 0, 2, {}, std::nullopt, 0.25), "Speech · power 2 · 0.2 s"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.info.summary(), c.expected) << c.what;
}

}  // namespace
}  // namespace harvest_info_tests
}  // namespace burlix
