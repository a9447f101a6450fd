#include "BurlixCore/library/ModelCard.h"

#include <cstdlib>
#include <string>
#include <unordered_set>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Platform/Log.h"
#include "Platform/Text.h"
#include "BurlixCore/support/RecordCoding.h"
#include "tests/support/LocalZone.h"

namespace burlix {
namespace model_card_tests {
namespace {

using test::parseJSON;

ModelCard readCard(std::string_view text) {
    auto card = ModelCard::fromJSON(parseJSON(text));
    EXPECT_TRUE(card.has_value()) << text;
    return card ? *card : ModelCard{};
}

ModelSettingValue text(std::string value) { return ModelSettingValue{std::move(value)}; }

Clock::Date utc(const std::string& text) { return *text::parseISO8601(text); }

TEST(ModelCardCoding, OnlyANameReadsWithEverythingElseAbsentAndWritesBackAlone) {
    const ModelCard card = readCard(R"({"name": "Pops", "unknown": [1, 2]})");
    EXPECT_EQ(card, ModelCard{.name = "Pops"});
    EXPECT_EQ(test::keysOf(card.toJSON()), std::vector<std::string>{"name"});
    EXPECT_EQ(readCard(R"({"name": ""})").name, "");  // empty is still a name
}

TEST(ModelCardCoding, WrongTypesFailTheWholeCardAndNullIsAbsent) {
    const struct {
        const char* json;
        bool reads;
    } cases[] = {
        {R"({"labels": ["pop"]})", false},                       // no name
        {R"({"name": null})", false},
        {R"({"name": 3})", false},
        {R"({"name": "m", "labels": "pop"})", false},             // a string where a list is due
        {R"({"name": "m", "labels": [1]})", false},
        {R"({"name": "m", "labels": null})", true},
        {R"({"name": "m", "context": [1, 2.5]})", false},         // a fraction
        {R"({"name": "m", "context": [1, 2.0]})", true},          // an integral number
        {R"({"name": "m", "hold": true})", false},
        {R"({"name": "m", "settings": {"pop": 3}})", false},
        {R"({"name": "m", "settings": {"pop": {"x": [1, {"y": null}]}}})", true},
        {R"({"name": "m", "previousSettings": {}})", false},
        {R"({"name": "m", "sounds": {"whistle": {"continuous": "yes"}}})", false},
        {R"({"name": "m", "composite": {"name": "double"}})", false},  // malformed definition
        {R"({"name": "m", "composite": null})", true},
        {"[]", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ModelCard::fromJSON(parseJSON(c.json)).has_value(), c.reads) << c.json;
    }
    EXPECT_FALSE(readCard(R"({"name": "m", "labels": null})").labels.has_value());
}

TEST(ModelCardCoding, AFullCardSurvivesTheRoundTripAndEqualCardsHashAlike) {
    const ModelCard card = readCard(R"({
        "name": "Clicks v2", "purpose": "tongue clicks", "hold": "too eager", "labels": ["silence", "click"],
        "context": [2, 1], "published": "2025-01-02T03:04:05Z", "trained": "2025-01-01T00:00:00Z",
        "settings": {"click": {"confidence": 0.9, "blockedBy": ["speech"], "enabled": true, "note": null}},
        "previousSettings": [{"click": {"confidence": 0.95}}, {}],
        "sounds": {"click": {"title": "Click", "continuous": false}},
        "composite": {"name": "double", "components": ["click", "click"], "ordered": true,
                      "pairWindowMs": [0, 400], "completionCooldownMs": 250}})");
    ASSERT_TRUE(card.composite.has_value());
    EXPECT_EQ(card.sounds->at("click"), (ModelSoundInfo{"Click", std::nullopt, false}));
    EXPECT_EQ(card.settings->at("click").at("note"), ModelSettingValue{});

    const auto again = test::throughJSON(card);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, card);
    EXPECT_EQ(std::hash<ModelCard>{}(*again), std::hash<ModelCard>{}(card));
    // An absent field differs from a present empty one.
    ModelCard withoutLabels = card;
    withoutLabels.labels.reset();
    ModelCard emptyLabels = card;
    emptyLabels.labels = std::vector<std::string>{};
    EXPECT_NE(withoutLabels, emptyLabels);
    EXPECT_NE(std::hash<ModelCard>{}(withoutLabels), std::hash<ModelCard>{}(emptyLabels));
}

TEST(ModelSettingValueCoding, EachJSONTypeReadsAsItsOwnCase) {
    const struct {
        const char* json;
        ModelSettingValue expected;
    } cases[] = {
        {"true", ModelSettingValue{true}},
        {"1", ModelSettingValue{1.0}},
        {R"("1")", text("1")},
        {"null", ModelSettingValue{}},
        {R"([1, "a", null])", ModelSettingValue{ModelSettingValue::Array{ModelSettingValue{1.0}, text("a"), ModelSettingValue{}}}},
        {"{}", ModelSettingValue{ModelSettingValue::Object{}}},
    };
    for (const auto& c : cases) {
        const auto read = ModelSettingValue::fromJSON(parseJSON(fmt::format(R"({{"v": {}}})", c.json))["v"]);
        ASSERT_TRUE(read.has_value()) << c.json;
        EXPECT_EQ(*read, c.expected) << c.json;
        EXPECT_EQ(read->toJSON(), parseJSON(fmt::format(R"({{"v": {}}})", c.json))["v"]) << c.json;
    }
    // Numbers compare as doubles: 1 and 1.0 are one value, with one hash.
    const auto integral = ModelSettingValue::fromJSON(parseJSON(R"({"v": 1})")["v"]);
    const auto fractional = ModelSettingValue::fromJSON(parseJSON(R"({"v": 1.0})")["v"]);
    EXPECT_EQ(*integral, *fractional);
    EXPECT_EQ(std::hash<ModelSettingValue>{}(*integral), std::hash<ModelSettingValue>{}(*fractional));
    EXPECT_NE(*integral, ModelSettingValue{true});
}

TEST(ModelSoundInfoCoding, AbsentFieldsStayAbsent) {
    const auto info = ModelSoundInfo::fromJSON(parseJSON(R"({"plural": "hoots"})"));
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(*info, (ModelSoundInfo{std::nullopt, "hoots", std::nullopt}));
    EXPECT_EQ(test::keysOf(info->toJSON()), std::vector<std::string>{"plural"});
    EXPECT_EQ(test::keysOf(ModelSoundInfo{}.toJSON()), std::vector<std::string>{});
}

TEST(ModelCardDate, TrainedWinsOverPublishedEvenWhenItDoesNotParse) {
    ModelCardDateParser parser;
    const struct {
        std::optional<std::string> trained;
        std::optional<std::string> published;
        std::optional<std::string> expected;
    } cases[] = {
        {"2024-03-03T10:00:00Z", "2020-01-01T00:00:00Z", "2024-03-03T10:00:00Z"},
        {std::nullopt, "2020-01-01T00:00:00+02:00", "2019-12-31T22:00:00Z"},
        {"March 3", "2020-01-01T00:00:00Z", std::nullopt},
        {"2024-03-03", std::nullopt, std::nullopt},               // no time
        {"2024-03-03T10:00:00", std::nullopt, std::nullopt},      // no zone
        {"2024-03-03T10:00:00.5Z", std::nullopt, std::nullopt},   // fractional seconds
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const ModelCard card{.name = "m", .published = c.published, .trained = c.trained};
        const auto date = card.date(parser);
        EXPECT_EQ(date.has_value(), c.expected.has_value()) << c.trained.value_or("-");
        if (date && c.expected) {
            EXPECT_EQ(text::iso8601(*date), *c.expected);
        }
    }
}

TEST(ModelCardDateParser, CachesValidAndInvalidResultsAndEmptiesWhenFull) {
    ModelCardDateParser parser;
    EXPECT_EQ(parser.statistics(), (ModelCardDateParser::Statistics{0, 0}));
    EXPECT_TRUE(parser.date("2024-03-03T10:00:00Z").has_value());
    EXPECT_TRUE(parser.date("2024-03-03T10:00:00Z").has_value());
    EXPECT_FALSE(parser.date("soon").has_value());
    EXPECT_FALSE(parser.date("soon").has_value());
    EXPECT_EQ(parser.statistics(), (ModelCardDateParser::Statistics{2, 1}));

    // Two entries are cached; fill up to the limit with further distinct texts.
    for (std::size_t i = 2; i < ModelCardDateParser::cacheLimit; ++i) (void)parser.date(fmt::format("text {}", i));
    const auto full = parser.statistics().parseAttempts;
    (void)parser.date("2024-03-03T10:00:00Z");  // still cached
    EXPECT_EQ(parser.statistics().parseAttempts, full);
    (void)parser.date("one more");  // empties the cache before storing itself
    (void)parser.date("2024-03-03T10:00:00Z");
    EXPECT_EQ(parser.statistics(), (ModelCardDateParser::Statistics{full + 2, 1}));
}

TEST(ModelCardTitle, DateInLocalTimeWithTheYearOnlyOutsideTheCurrentOne) {
    test::LocalZone zone("XYZ-1");  // one hour east of UTC, no daylight saving
    const FakeClock clock(1000, 1000, utc("2026-06-01T12:00:00Z"));
    const struct {
        std::optional<std::string> trained;
        std::string expected;
    } cases[] = {
        {"2026-03-02T16:05:00Z", "roviro \u00B7 Mar 2, 5:05pm"},
        {"2026-03-02T11:00:00Z", "roviro \u00B7 Mar 2, 12:00pm"},    // noon
        {"2026-03-01T23:00:00Z", "roviro \u00B7 Mar 2, 12:00am"},    // midnight, the next local day
        {"2026-12-31T22:59:59Z", "roviro \u00B7 Dec 31, 11:59pm"},
        {"2025-03-02T16:05:00Z", "roviro \u00B7 Mar 2, 2025, 5:05pm"},
        {"2025-12-31T23:30:00Z", "roviro \u00B7 Jan 1, 12:30am"},    // local new year
        {"not a date", "roviro"},
        {std::nullopt, "roviro"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ((ModelCard{.name = "roviro", .trained = c.trained}).title(clock), c.expected) << c.trained.value_or("-");
    }
    // The name part is the output form of the name.
    const ModelCard hidden{.name = "Bob's 2024-01-01 clicks"};
    EXPECT_TRUE(hidden.title(clock).starts_with("model-")) << hidden.title(clock);
    EXPECT_EQ(hidden.title(clock), hidden.outputName());
}

TEST(ModelCardText, HoldAndPurposeMakeTheDescription) {
    const struct {
        std::optional<std::string> hold;
        std::optional<std::string> purpose;
        bool held;
        std::optional<std::string> about;
    } cases[] = {
        {"", std::nullopt, false, std::nullopt},
        {std::nullopt, std::nullopt, false, std::nullopt},
        {"too eager", "clicks", true, "Held from auto-latest: too eager\n\nclicks"},
        {"too eager", std::nullopt, true, "Held from auto-latest: too eager"},
        {std::nullopt, "", false, ""},  // an empty purpose is still a part
        {"", "clicks", false, "clicks"},
    };
    for (const auto& c : cases) {
        const ModelCard card{.name = "m", .purpose = c.purpose, .hold = c.hold};
        EXPECT_EQ(card.isHeld(), c.held);
        EXPECT_EQ(card.about(), c.about);
    }
}

TEST(ModelCardCleaning, LabelsSettingsAndSoundsKeepOnlyAdmissibleNamesCountedOnce) {
    const std::string longLabel(65, 'a');
    Log::Capture capture;
    const ModelCard card = readCard(fmt::format(R"({{
        "name": "m", "purpose": "p", "context": [1],
        "labels": ["pop", "Pop", "pop", "hiss.wav", "pop_20240101", "{0}"],
        "settings": {{"Pop": {{"enabled": true}}, "pop": {{"enabled": true}}}},
        "sounds": {{"hiss.wav": {{"title": "Hiss"}}, "pop": {{"title": "Pop"}}, "{0}": {{}}}}}})",
                                                  longLabel));
    const ModelCard cleaned = card.admittingSoundNames();
    EXPECT_EQ(cleaned.labels, (std::vector<std::string>{"pop", "pop"}));
    EXPECT_EQ(test::keysOf(cleaned.toJSON()["settings"]), std::vector<std::string>{"pop"});
    EXPECT_EQ(test::keysOf(cleaned.toJSON()["sounds"]), std::vector<std::string>{"pop"});
    EXPECT_EQ(cleaned.name, card.name);
    EXPECT_EQ(cleaned.purpose, card.purpose);
    EXPECT_EQ(cleaned.context, card.context);
    // Pop, hiss.wav, pop_20240101 and the 65-letter label, each counted once.
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"[Burlix] Ignored 4 unsafe sound names"});

    capture.clear();
    EXPECT_EQ(readCard(R"({"name": "m", "labels": ["Pop"]})").admittingSoundNames().labels, std::vector<std::string>{});
    EXPECT_EQ(readCard(R"({"name": "m"})").admittingSoundNames(), readCard(R"({"name": "m"})"));
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"[Burlix] Ignored 1 unsafe sound names"});
}

TEST(ModelCardCleaning, CompositeSurvivesOnlyWithAdmissibleNamesAndLogsNothing) {
    const auto composite = [](const char* name, const char* components) {
        return readCard(fmt::format(R"({{"name": "m", "composite": {{"name": "{}", "components": {},
            "ordered": false, "pairWindowMs": [0, 300], "completionCooldownMs": 0}}}})",
                                    name, components));
    };
    Log::Capture capture;
    EXPECT_TRUE(composite("double_pop", "[]").admittingSoundNames().composite.has_value());
    EXPECT_TRUE(composite("double_pop", R"(["pop", "pop"])").admittingSoundNames().composite.has_value());
    EXPECT_FALSE(composite("double_pop", R"(["pop", "Pop"])").admittingSoundNames().composite.has_value());
    EXPECT_FALSE(composite("Double", R"(["pop", "pop"])").admittingSoundNames().composite.has_value());
    EXPECT_TRUE(capture.lines().empty());
}

TEST(ModelCardCleaning, SettingValuesLoseTheSoundNamesTheyMayNotHold) {
    const ModelCard card = readCard(R"({"name": "m",
        "settings": {"click": {
            "blockedCaptures": ["speech", "otherSound", 3, "typing", "other"],
            "blockedBy": "speech",
            "blockerRules": {"speech": {"mode": "veto"}, "Speech": {}, "hum": 1},
            "composite": {},
            "confidence": 0.9}},
        "previousSettings": [
            {"click": {"blockedBy": ["pop", "Pop", null, "hum"], "composite": {"name": "x"}}},
            {"tap": {"composite": {"components": []}}},
            {"tap": {"composite": {"components": ["pop"], "name": 4}}},
            {"tap": {"composite": true}},
            {"tap": {"composite": {"components": ["pop", "Hum"]}}},
            {"tap": {"composite": {"components": ["pop"], "name": "double_tap"}}},
            {"tap": {"composite": {"components": "pop"}}}
        ]})");
    Log::Capture capture;
    const auto cleaned = card.admittingSoundNames().toJSON();
    EXPECT_EQ(cleaned["settings"], parseJSON(R"({"click": {
            "blockedCaptures": ["speech", "typing", "other"],
            "blockedBy": "speech",
            "blockerRules": {"speech": {"mode": "veto"}, "hum": 1},
            "confidence": 0.9}})"));
    EXPECT_EQ(cleaned["previousSettings"], parseJSON(R"({"list": [
            {"click": {"blockedBy": ["pop", "hum"]}},
            {"tap": {"composite": {"components": []}}},
            {"tap": {}},
            {"tap": {"composite": true}},
            {"tap": {}},
            {"tap": {"composite": {"components": ["pop"], "name": "double_tap"}}},
            {"tap": {}}
        ]})")["list"]);
    EXPECT_TRUE(capture.lines().empty());  // settings keys here are all admissible
}

}  // namespace
}  // namespace model_card_tests
}  // namespace burlix
