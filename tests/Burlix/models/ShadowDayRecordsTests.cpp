#include "Burlix/models/ShadowDayRecords.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "BurlixCore/clips/ClipMetadataPrivacy.h"
#include "BurlixCore/sound/RoviroModelChoice.h"
#include "tests/Burlix/models/ShadowDayFixture.h"

namespace burlix {
namespace shadow_day_records_tests {
namespace {

namespace fs = std::filesystem;
using namespace ShadowDay;
using Outcome = ShadowPairing::Outcome;

const std::string pathID(64, 'a');

std::string dayText(const std::string& extra = "", const std::string& events = "[]") {
    return R"({"day":"2026-01-05","model":"expanded","primary":true,"vs":{"standard":{"pop":)"
           R"({"both":2,"liveOnly":1,"shadowOnly":3,"liveFires":0,"shadowFires":0,"liveRight":0,)"
           R"("shadowRight":0,"unsure":0,"untagged":0}}},"disagreements":)" +
           events + extra + "}";
}

std::string eventText(const std::string& clip) {
    return R"([{"at":"2026-01-05T10:00:00Z","uptime":12.5,"sound":"pop","outcome":"liveOnly","live":"standard",)"
           R"("confidence":0.9)" + clip + "}]";
}

class ShadowDayRecords : public test::ShadowDayFixture {};

TEST_F(ShadowDayRecords, DayFilesDecodeAndEncodeAsTheyWereWritten) {
    const fs::path oldClip = clip("2026-01-05/pop-1.flac");
    struct Case {
        const char* name;
        std::string text;
        bool decodes;
        std::function<void(const Day&, const json::Value& rewritten)> check;
    };
    const Case cases[] = {
        {"absent optionals stay absent", dayText(), true,
         [](const Day& day, const json::Value& out) {
             EXPECT_FALSE(day.updated);
             EXPECT_FALSE(day.shadowSounds);
             EXPECT_FALSE(day.vs.at("standard").at("pop").shadowSound);
             EXPECT_FALSE(out.contains("updated"));
             EXPECT_FALSE(out.contains("shadowSounds"));
             EXPECT_FALSE(out["vs"]["standard"]["pop"].contains("shadowSound"));
         }},
        {"empty shadowSounds is written as an empty list", dayText(R"(,"shadowSounds":[])"), true,
         [](const Day& day, const json::Value& out) {
             EXPECT_TRUE(day.shadowSounds && day.shadowSounds->empty());
             EXPECT_EQ(out["shadowSounds"], json::Value::array());
         }},
        {"old path clip reads as its reference", dayText("", eventText(R"(,"clip":")" + oldClip.string() + "\"")), true,
         [&](const Day& day, const json::Value& out) {
             ASSERT_EQ(day.disagreements.size(), 1u);
             EXPECT_EQ(day.disagreements[0].clip, reference(oldClip));
             EXPECT_EQ(out["disagreements"][0]["clip"], reference(oldClip).toJSON());
         }},
        {"path outside the clips root reads as no clip", dayText("", eventText(R"(,"clip":"/etc/passwd")")), true,
         [](const Day& day, const json::Value& out) {
             EXPECT_FALSE(day.disagreements.at(0).clip);
             EXPECT_FALSE(out["disagreements"][0].contains("clip"));
         }},
        {"upper-case pathID fails the file",
         dayText("", eventText(R"(,"clip":{"day":"2026-01-05","pathID":")" + std::string(64, 'A') + "\"}")), false, {}},
        {"private-looking clip day fails the file",
         dayText("", eventText(R"(,"clip":{"day":"2026-1-5","pathID":")" + pathID + "\"}")), false, {}},
        {"incomplete clip object fails the file", dayText("", eventText(R"(,"clip":{"day":"2026-01-05"})")), false, {}},
        {"number clip fails the file", dayText("", eventText(R"(,"clip":5)")), false, {}},
        {"unknown outcome fails the file",
         dayText("", R"([{"at":"2026-01-05T10:00:00Z","uptime":1,"sound":"pop","outcome":"neither","live":"l","confidence":1}])"),
         false, {}},
        {"tally without a derived count fails the file",
         R"({"day":"2026-01-05","model":"m","primary":true,"vs":{"l":{"pop":{"both":1,"liveOnly":0,"shadowOnly":0}}},"disagreements":[]})",
         false, {}},
        {"missing vs fails the file", R"({"day":"2026-01-05","model":"m","primary":true,"disagreements":[]})", false, {}},
        {"a fractional date is refused", dayText(R"(,"updated":"2026-01-05T10:00:00.5Z")"), false, {}},
        {"not JSON", "{", false, {}},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        auto decoded = decodeDayFile(testCase.text);
        ASSERT_EQ(decoded.has_value(), testCase.decodes) << (decoded ? "" : decoded.error().describe());
        if (!decoded) continue;
        auto written = encodeDayFile(*decoded);
        ASSERT_TRUE(written.has_value());
        testCase.check(*decoded, *json::parse(*written));
        EXPECT_EQ(decodeDayFile(*written).value(), *decoded) << "a written file reads back as the same day";
    }
}

TEST_F(ShadowDayRecords, DayFilesArePrettySortedWithWholeSecondDates) {
    Day day = Day::fresh("2026-01-05", "expanded", false);
    day.updated = date(789'000'000.75);
    day.vs["standard"]["pop"].both = 1;
    day.shadowSounds = std::vector<Event>{{.at = date(789'000'000.25), .uptime = 512, .sound = "tsk",
                                           .outcome = Outcome::shadowSound, .live = "standard", .confidence = 0.1f,
                                           .shadowComponent = true}};
    auto text = encodeDayFile(day);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("\"day\" : \"2026-01-05\",\n  \"disagreements\" : [],\n  \"model\""), std::string::npos) << *text;
    EXPECT_NE(text->find("\"updated\" : \"2026-01-01T22:40:00Z\""), std::string::npos) << *text;
    EXPECT_NE(text->find("\"confidence\" : 0.1,"), std::string::npos) << *text;
    auto back = decodeDayFile(*text);
    ASSERT_TRUE(back);
    EXPECT_NE(*back, day) << "fractions of seconds are not kept in day files";
    EXPECT_EQ(back->shadowSounds->at(0).at, date(789'000'000));
    EXPECT_EQ(back->shadowSounds->at(0).shadowComponent, true);

    // The journal's own coding keeps every fraction.
    EXPECT_EQ(Day::fromJSON(day.toJSON(DateCoding::referenceSeconds), DateCoding::referenceSeconds).value(), day);
}

TEST(ShadowDayIdentities, ModelsAndDaysMustBeSafe) {
    const std::string standard = ModelChoice::title(RoviroModelChoice::standard);
    const std::string trained = ModelChoice::title(RoviroModelChoice::trained);
    EXPECT_TRUE(safeModel("expanded"));
    EXPECT_TRUE(safeModel(standard));
    EXPECT_FALSE(safeModel("../x"));
    EXPECT_FALSE(safeModel("a/b"));
    EXPECT_FALSE(safeModel(""));
    if (!ClipMetadataPrivacy::allows(trained, ClipMetadataPrivacy::Rule::model)) {
        EXPECT_FALSE(safeModel(trained));
    }

    Day day = Day::fresh("2026-01-05", "expanded", true);
    day.vs[standard]["pop"].both = 1;
    day.disagreements.push_back({.sound = "pop", .live = standard});
    EXPECT_EQ(publicDay(day), day) << "titles of built-in choices are safe live names";

    struct Case {
        const char* name;
        std::function<void(Day&)> spoil;
    };
    const Case refused[] = {
        {"short day", [](Day& d) { d.day = "2026-1-5"; }},
        {"unsafe model", [](Day& d) { d.model = "../x"; }},
        {"unsafe live key", [](Day& d) { d.vs["/home/me"]["pop"]; }},
        {"unsafe disagreement live", [](Day& d) { d.disagreements[0].live = "a/b"; }},
        {"unsafe shadow sound live", [](Day& d) { d.shadowSounds = std::vector<Event>{{.live = "~me"}}; }},
    };
    for (const Case& testCase : refused) {
        SCOPED_TRACE(testCase.name);
        Day spoiled = day;
        testCase.spoil(spoiled);
        EXPECT_FALSE(publicDay(spoiled));
    }
}

TEST(ShadowDayFiles, NamesStayInsideTheRoot) {
    EXPECT_EQ(dayFileURL("/r", "2026-01-05", "expanded"), fs::path("/r/2026-01-05/expanded.json"));
    EXPECT_EQ(dayFileURL("/r", "2026-01-05", "a/b"), fs::path("/r/2026-01-05/a-b.json"));
}

}  // namespace
}  // namespace shadow_day_records_tests
}  // namespace burlix
